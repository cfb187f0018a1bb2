// Guards that take and give back a lock for one scope, on every path out of
// it. With a finite timeout the user tests `held` to learn whether the lock
// was taken; a guard that holds nothing releases nothing.
#pragma once

#include "foundation/Lockable.h"

class ScopedLock {
public:
    // The lock, when Lock succeeded; otherwise null.
    Lockable* held;

    explicit ScopedLock(Lockable* lockable, win32::DWORD timeout = win32::INFINITE);
    explicit ScopedLock(Lockable& lockable, win32::DWORD timeout = win32::INFINITE);
    virtual ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
};

// The reverse guard: gives up a lock the calling thread holds for one scope
// and takes it again (without limit) at its end.
class ScopedUnlock {
public:
    Lockable* released;

    explicit ScopedUnlock(Lockable* lockable);
    explicit ScopedUnlock(Lockable& lockable);
    virtual ~ScopedUnlock();
    ScopedUnlock(const ScopedUnlock&) = delete;
    ScopedUnlock& operator=(const ScopedUnlock&) = delete;
};
