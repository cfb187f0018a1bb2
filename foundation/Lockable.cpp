// The three lock owners over the layer's critical sections, mutexes and
// semaphores.
#include "foundation/Lockable.h"

CriticalSectionLock::CriticalSectionLock()
{
    win32::InitializeCriticalSection(&section);
}

CriticalSectionLock::~CriticalSectionLock()
{
    win32::DeleteCriticalSection(&section);
}

int CriticalSectionLock::Lock(win32::DWORD)
{
    win32::EnterCriticalSection(&section);
    return 1;
}

int CriticalSectionLock::Unlock()
{
    win32::LeaveCriticalSection(&section);
    return 1;
}

MutexLock::MutexLock() : mutex(win32::CreateMutexA(nullptr, win32::FALSE, ""))
{
}

MutexLock::~MutexLock()
{
    win32::CloseHandle(mutex);
}

int MutexLock::Lock(win32::DWORD timeout)
{
    win32::DWORD result = win32::WaitForSingleObject(mutex, timeout);
    return result == win32::WAIT_OBJECT_0 || result == win32::WAIT_ABANDONED ? 1 : 0;
}

int MutexLock::Unlock()
{
    return win32::ReleaseMutex(mutex);
}

SemaphoreLock::SemaphoreLock(win32::LONG initialCount, win32::LONG maximumCount)
    : semaphore(win32::CreateSemaphoreA(nullptr, initialCount, maximumCount, ""))
{
}

SemaphoreLock::~SemaphoreLock()
{
    win32::CloseHandle(semaphore);
}

int SemaphoreLock::Lock(win32::DWORD timeout)
{
    return win32::WaitForSingleObject(semaphore, timeout) == win32::WAIT_OBJECT_0 ? 1 : 0;
}

int SemaphoreLock::Unlock()
{
    return win32::ReleaseSemaphore(semaphore, 1, nullptr);
}
