// The lock family: one abstract interface and three thin owners of a Win32
// kernel lock each. Many classes derive from CriticalSectionLock so that
// the object itself is its lock; browser sessions derive from MutexLock so
// that their lock can be tried with a timeout. Timeouts are milliseconds;
// -1 (INFINITE) waits without limit. Nothing throws; results are integers.
#pragma once

#include "platform/Win32.h"

class Lockable {
public:
    // Non-zero when the lock was taken.
    virtual int Lock(win32::DWORD timeout = win32::INFINITE) = 0;
    virtual int Unlock() = 0;
    virtual ~Lockable() = default;
};

// Re-entrant for its holder; every Lock needs its own Unlock. The timeout is
// ignored: Lock waits without limit and always succeeds.
class CriticalSectionLock : public Lockable {
public:
    win32::CRITICAL_SECTION section;

    CriticalSectionLock();
    ~CriticalSectionLock() override;
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

    int Lock(win32::DWORD timeout = win32::INFINITE) override;
    int Unlock() override;
};

// An unnamed Win32 mutex, created not owned. Re-entrant for its owner; an
// abandoned mutex counts as taken. Unlock by a thread that does not own it fails.
class MutexLock : public Lockable {
public:
    win32::HANDLE mutex;

    MutexLock();
    ~MutexLock() override;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    int Lock(win32::DWORD timeout = win32::INFINITE) override;
    int Unlock() override;
};

// An unnamed Win32 semaphore; not re-entrant. Unlock releases one count and
// fails past the maximum.
class SemaphoreLock : public Lockable {
public:
    win32::HANDLE semaphore;

    SemaphoreLock(win32::LONG initialCount = 1, win32::LONG maximumCount = 1);
    ~SemaphoreLock() override;
    SemaphoreLock(const SemaphoreLock&) = delete;
    SemaphoreLock& operator=(const SemaphoreLock&) = delete;

    int Lock(win32::DWORD timeout = win32::INFINITE) override;
    int Unlock() override;
};
