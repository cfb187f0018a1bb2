// The pool of default-size thread stacks (see StackPool.h).
#include "platform/kernel/StackPool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

// Linux 6.13 marks guard pages in the page tables, without a mapping of
// their own; older kernels refuse it and get a protected page instead.
#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

namespace win32::kernel {

namespace {

// One mapping per 64 stacks: a burst of a thousand sessions maps about 30.
constexpr std::size_t StacksPerSlab = 64;
// Free stacks that keep the pages their last thread touched, for the next
// starts to find warm; the pages of the others go back to the system, as
// glibc's do when it unmaps a stack beyond its cache.
constexpr std::size_t KeptResident = 64;

// Sanitizer builds use several times the stack of a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t StackBytes = 4u << 20;
#else
constexpr std::size_t StackBytes = 1u << 20;
#endif

std::size_t PageSize()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

}  // namespace

StackPool& StackPool::Instance()
{
    static StackPool* const pool = [] {
        auto* made = new StackPool;
        std::atexit([] { Instance().JoinLeavers(); });
        return made;
    }();
    return *pool;
}

StackPool::StackPool() : page_(PageSize()), size_((StackBytes + page_ - 1) / page_ * page_)
{
}

char* StackPool::Slot(const Slab& slab, std::size_t i) const
{
    return slab.base + i * (page_ + size_);
}

bool StackPool::AddSlabLocked()
{
    const std::size_t total = (slabs_.size() + 1) * StacksPerSlab;
    try {
        slabs_.reserve(slabs_.size() + 1);
        warm_.reserve(total);
        cold_.reserve(total);
        leaving_.reserve(total);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const std::size_t bytes = StacksPerSlab * (page_ + size_);
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED)
        return false;
    const Slab slab{static_cast<char*>(mapped), 0};
    for (std::size_t i = 0; i < StacksPerSlab; ++i) {
        char* guard = Slot(slab, i);
        if (madvise(guard, page_, MADV_GUARD_INSTALL) != 0 && mprotect(guard, page_, PROT_NONE) != 0) {
            munmap(mapped, bytes);
            return false;
        }
    }
    slabs_.push_back(slab);
    return true;
}

void* StackPool::Take()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (warm_.empty() && cold_.empty())
        ReapLocked();
    std::vector<void*>& free = warm_.empty() ? cold_ : warm_;
    if (!free.empty()) {
        void* stack = free.back();
        free.pop_back();
        return stack;
    }
    if ((slabs_.empty() || slabs_.back().used == StacksPerSlab) && !AddSlabLocked())
        return nullptr;
    Slab& slab = slabs_.back();
    return Slot(slab, slab.used++) + page_;
}

void StackPool::Give(void* stack)
{
    std::lock_guard<std::mutex> guard(lock_);
    warm_.push_back(stack);
}

void StackPool::ReapLocked()
{
    std::size_t kept = 0;
    for (const Leaver& leaver : leaving_) {
        if (pthread_tryjoin_np(leaver.thread, nullptr) == 0)
            warm_.push_back(leaver.stack);
        else
            leaving_[kept++] = leaver;
    }
    leaving_.resize(kept);
}

void StackPool::Leave()
{
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    void* own = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Slab& slab : slabs_) {
            const auto base = reinterpret_cast<std::uintptr_t>(slab.base);
            if (here >= base && here < base + slab.used * (page_ + size_)) {
                own = Slot(slab, (here - base) / (page_ + size_)) + page_;
                break;
            }
        }
    }
    if (own == nullptr)
        return;
    // Joins the threads that left before this one. Each is past its call
    // here, so the wait is only for its exit; and only the last thread to
    // leave is left for a later start to find, so a past burst's stacks do
    // not stay resident. Their pages go back outside the lock, which a thread
    // start may be waiting for.
    for (;;) {
        Leaver earlier{};
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (exiting_) {
                pthread_detach(pthread_self());
                return;
            }
            if (leaving_.empty()) {
                leaving_.push_back(Leaver{pthread_self(), own});
                return;
            }
            earlier = leaving_.back();
            leaving_.pop_back();
        }
        pthread_join(earlier.thread, nullptr);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (warm_.size() < KeptResident) {
                warm_.push_back(earlier.stack);
                continue;
            }
        }
        madvise(earlier.stack, size_, MADV_DONTNEED);
        std::lock_guard<std::mutex> guard(lock_);
        cold_.push_back(earlier.stack);
    }
}

void StackPool::JoinLeavers()
{
    for (;;) {
        Leaver leaver{};
        {
            std::lock_guard<std::mutex> guard(lock_);
            exiting_ = true;
            if (leaving_.empty())
                return;
            leaver = leaving_.back();
            leaving_.pop_back();
        }
        pthread_join(leaver.thread, nullptr);
    }
}

StackPool::Counts StackPool::CountsForTesting()
{
    std::lock_guard<std::mutex> guard(lock_);
    ReapLocked();
    Counts counts;
    const std::size_t bytes = StacksPerSlab * (page_ + size_);
    std::vector<unsigned char> pages(bytes / page_);
    for (const Slab& slab : slabs_) {
        counts.mapped += slab.used;
        if (mincore(slab.base, bytes, pages.data()) != 0)
            continue;
        for (const unsigned char page : pages)
            counts.residentBytes += (page & 1) != 0 ? page_ : 0;
    }
    return counts;
}

}  // namespace win32::kernel
