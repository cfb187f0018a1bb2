// Critical sections: a recursive mutex built in place inside the caller's
// CRITICAL_SECTION record, with its owner and depth, so that a leave by a
// thread that does not hold it is ignored instead of corrupting the lock.
#include <atomic>
#include <mutex>
#include <new>

#include "platform/kernel/KernelObjects.h"

namespace win32 {

namespace {

struct Section {
    std::recursive_mutex lock;
    std::atomic<DWORD> owner{0};
    LONG depth = 0;  // touched only by the owner
};

static_assert(sizeof(Section) <= sizeof(CRITICAL_SECTION::opaque), "CRITICAL_SECTION too small");
static_assert(alignof(Section) <= alignof(CRITICAL_SECTION), "CRITICAL_SECTION under-aligned");

Section& Of(LPCRITICAL_SECTION section)
{
    return *std::launder(reinterpret_cast<Section*>(section->opaque));
}

void Entered(Section& s, DWORD self)
{
    s.owner.store(self, std::memory_order_relaxed);
    ++s.depth;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    if (section == nullptr)
        return;
    new (section->opaque) Section;
}

void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    if (section == nullptr)
        return;
    Section& s = Of(section);
    const DWORD self = kernel::CurrentThreadId();
    s.lock.lock();
    Entered(s, self);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section)
{
    if (section == nullptr)
        return FALSE;
    Section& s = Of(section);
    const DWORD self = kernel::CurrentThreadId();
    if (!s.lock.try_lock())
        return FALSE;
    Entered(s, self);
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    if (section == nullptr)
        return;
    Section& s = Of(section);
    if (s.owner.load(std::memory_order_relaxed) != kernel::CurrentThreadId() || s.depth <= 0)
        return;
    if (--s.depth == 0)
        s.owner.store(0, std::memory_order_relaxed);
    s.lock.unlock();
}

void DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    if (section == nullptr)
        return;
    Of(section).~Section();
}

}  // namespace win32
