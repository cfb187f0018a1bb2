// The resets of per-thread state and the parking lot of threads between two
// routines (see ThreadReuse.h and ParkedThreads.h).
#include "platform/kernel/ThreadReuse.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/kernel/ParkedThreads.h"

namespace win32::kernel {

namespace {

// A handful of parts keep per-thread state; the table never shrinks, so a
// reader needs no lock.
constexpr std::size_t MaxResets = 16;

struct Resets {
    std::mutex lock;  // serialises registrations
    std::array<std::atomic<ThreadUseReset>, MaxResets> slots{};
    std::atomic<std::size_t> count{0};
};

Resets& TheResets()
{
    static Resets* const resets = new Resets;
    return *resets;
}

// Enough to cover the threads a burst of requests ends at once; more than
// that end instead of parking. A thread's end is costly on a machine of many
// cores: when its stack's pages go back, every core running the process has
// to flush its address cache; 64 client connections keep about 130 threads
// busy, so a smaller bound made one request in four start and end a thread.
// A parked thread holds only the stack pages it touched. Under load a parked
// thread is taken within microseconds; after a burst the extra threads end
// once idle, so the process is back to its idle thread count within a few
// seconds, as without reuse.
constexpr std::size_t DefaultMaxParked = 1024;
constexpr DWORD DefaultIdleMs = 2000;

}  // namespace

void ResetAfterEachThreadUse(ThreadUseReset reset)
{
    Resets& r = TheResets();
    std::lock_guard<std::mutex> guard(r.lock);
    const std::size_t n = r.count.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
        if (r.slots[i].load(std::memory_order_relaxed) == reset)
            return;
    }
    if (n == MaxResets)
        std::abort();  // a part of the layer was added without raising the table
    r.slots[n].store(reset, std::memory_order_relaxed);
    r.count.store(n + 1, std::memory_order_release);
}

void RunThreadUseResets()
{
    Resets& r = TheResets();
    const std::size_t n = r.count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i)
        r.slots[i].load(std::memory_order_relaxed)();
}

ParkedThreads& ParkedThreads::Instance()
{
    static ParkedThreads* const lot = new ParkedThreads;
    return *lot;
}

ParkedThreads::ParkedThreads() : maxParked_(DefaultMaxParked), idleMs_(DefaultIdleMs)
{
}

bool ParkedThreads::HandOver(std::unique_ptr<StartRecord>& record, std::size_t stackSize)
{
    std::shared_ptr<ParkedThread> chosen;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The most recently parked first: its stack is still warm.
        auto it = std::find_if(parked_.rbegin(), parked_.rend(),
                               [&](const std::shared_ptr<ParkedThread>& t) { return t->stackSize >= stackSize; });
        if (it == parked_.rend())
            return false;
        chosen = std::move(*it);
        parked_.erase(std::next(it).base());
        record->startSpare = parked_.empty();
    }
    Tell(*chosen, std::move(record));
    return true;
}

bool ParkedThreads::Park(const std::shared_ptr<ParkedThread>& self)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (parked_.size() >= maxParked_)
        return false;
    try {
        parked_.push_back(self);
    } catch (const std::bad_alloc&) {
        return false;  // no room to park: the thread ends instead
    }
    return true;
}

void ParkedThreads::Tell(ParkedThread& thread, std::unique_ptr<StartRecord> record)
{
    {
        std::lock_guard<std::mutex> guard(thread.lock);
        if (record)
            thread.next = std::move(record);
        else
            thread.end = true;
        thread.told.store(1, std::memory_order_release);
    }
    // After the lock, so the thread does not wake into it; the caller's
    // share keeps the thread's record.
    FutexWake(&thread.told);
}

bool ParkedThreads::SleepUntilTold(ParkedThread& self, const std::chrono::steady_clock::time_point* deadline)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> own(self.lock);
            if (self.next != nullptr || self.end) {
                self.told.store(0, std::memory_order_relaxed);
                return true;
            }
        }
        if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline)
            return false;
        FutexSleep(self.told, deadline);
    }
}

std::unique_ptr<StartRecord> ParkedThreads::AwaitNext(ParkedThread& self)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(IdleMs());
    if (!SleepUntilTold(self, &deadline)) {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = std::find_if(parked_.begin(), parked_.end(),
                               [&](const std::shared_ptr<ParkedThread>& t) { return t.get() == &self; });
        if (it != parked_.end()) {
            parked_.erase(it);
            return nullptr;
        }
        // Taken off the list just as the idle time ran out: whoever took it
        // is about to say what to do.
    }
    SleepUntilTold(self, nullptr);
    std::lock_guard<std::mutex> own(self.lock);
    return std::move(self.next);
}

bool ParkedThreads::ParkSpare(const std::shared_ptr<ParkedThread>& self)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (parked_.size() >= maxParked_)
        return false;
    try {
        parked_.insert(parked_.begin(), self);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ParkedThreads::HasRoom()
{
    std::lock_guard<std::mutex> guard(lock_);
    return parked_.size() < maxParked_;
}

std::size_t ParkedThreads::Count()
{
    std::lock_guard<std::mutex> guard(lock_);
    return parked_.size();
}

DWORD ParkedThreads::IdleMs()
{
    std::lock_guard<std::mutex> guard(lock_);
    return idleMs_;
}

void ParkedThreads::SetLimits(std::size_t maxParked, DWORD idleMs)
{
    std::vector<std::shared_ptr<ParkedThread>> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        maxParked_ = maxParked;
        idleMs_ = idleMs;
        ended.swap(parked_);
    }
    // Taken off the list, each waits for word from here (see AwaitNext).
    for (const std::shared_ptr<ParkedThread>& t : ended)
        Tell(*t, nullptr);
}

}  // namespace win32::kernel
