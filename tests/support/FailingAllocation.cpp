#include "tests/support/FailingAllocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool failHere = false;
std::atomic<std::size_t> failingSize{0};
std::atomic<long> failedOfSize{0};

void* Allocate(std::size_t size)
{
    if (failHere) {
        throw std::bad_alloc();
    }
    if (size != 0 && size == failingSize.load(std::memory_order_relaxed)) {
        failedOfSize.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void* AllocateNoThrow(std::size_t size) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

namespace failing {

OnThisThread::OnThisThread() : before(failHere)
{
    failHere = true;
}

OnThisThread::~OnThisThread()
{
    failHere = before;
}

OfSize::OfSize(std::size_t size)
{
    failedOfSize.store(0);
    failingSize.store(size);
}

OfSize::~OfSize()
{
    failingSize.store(0);
}

long OfSize::Failed() const
{
    return failedOfSize.load();
}

}  // namespace failing

void* operator new(std::size_t size)
{
    return Allocate(size);
}

void* operator new[](std::size_t size)
{
    return Allocate(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return AllocateNoThrow(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return AllocateNoThrow(size);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
