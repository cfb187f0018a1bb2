// Scope guards over any Lockable.
#include "foundation/ScopedLock.h"

ScopedLock::ScopedLock(Lockable* lockable, win32::DWORD timeout)
    : held(lockable != nullptr && lockable->Lock(timeout) != 0 ? lockable : nullptr)
{
}

ScopedLock::ScopedLock(Lockable& lockable, win32::DWORD timeout) : ScopedLock(&lockable, timeout)
{
}

ScopedLock::~ScopedLock()
{
    if (held != nullptr) {
        held->Unlock();
    }
}

ScopedUnlock::ScopedUnlock(Lockable* lockable) : released(lockable)
{
    if (released != nullptr) {
        released->Unlock();
    }
}

ScopedUnlock::ScopedUnlock(Lockable& lockable) : ScopedUnlock(&lockable)
{
}

ScopedUnlock::~ScopedUnlock()
{
    if (released != nullptr) {
        released->Lock(win32::INFINITE);
    }
}
