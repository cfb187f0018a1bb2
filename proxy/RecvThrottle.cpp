#include "proxy/RecvThrottle.h"

#include "foundation/ScopedLock.h"

RecvThrottle::RecvThrottle()
    : level(FullPower),
      allowance(0),
      refill(0),
      generation(1),
      available(win32::FALSE, win32::FALSE),
      release(win32::TRUE, win32::FALSE)
{
    SetLevel(FullPower);
}

RecvThrottle::~RecvThrottle() = default;

void RecvThrottle::NextGeneration()
{
    // Counted in unsigned arithmetic so that it wraps; 0 is kept for "no level".
    generation = static_cast<int>(static_cast<unsigned>(generation) + 1u);
    if (generation == 0) {
        generation = 1;
    }
}

void RecvThrottle::SetLevel(int newLevel)
{
    if (newLevel < FullPower || newLevel >= LevelCount) {
        return;
    }
    {
        ScopedLock guard(this);
        level = newLevel;
        if (newLevel == FullPower) {
            refill = 0;
        } else {
            const int half = RateTable[newLevel] / 2;
            refill = half > 1 ? half : 1;
        }
        allowance = refill;
        NextGeneration();
    }
    win32::SetEvent(available.handle);
}

void RecvThrottle::Refill()
{
    {
        ScopedLock guard(this);
        allowance = refill;
        NextGeneration();
    }
    win32::SetEvent(available.handle);
}

int RecvThrottle::Acquire(int maxBytes, int* grantGeneration)
{
    return Acquire(maxBytes, grantGeneration, nullptr);
}

int RecvThrottle::Acquire(int maxBytes, int* grantGeneration, win32::HANDLE cancel)
{
    for (;;) {
        int grant = 0;
        int left = 0;
        {
            ScopedLock guard(this);
            if (level == FullPower) {
                *grantGeneration = 0;
                return maxBytes;
            }
            *grantGeneration = generation;
            if (allowance > 0) {
                grant = allowance < maxBytes ? allowance : maxBytes;
                allowance -= grant;
                left = allowance;
            }
        }
        if (grant > 0) {
            // A refill or give-back wakes one waiter; what this grant leaves
            // is passed on, or it lies unused while other relays sleep.
            if (left > 0) {
                win32::SetEvent(available.handle);
            }
            return grant;
        }
        const win32::HANDLE events[3] = {available.handle, release.handle, cancel};
        const win32::DWORD count = cancel != nullptr ? 3 : 2;
        if (win32::WaitForMultipleObjects(count, events, win32::FALSE, win32::INFINITE) != win32::WAIT_OBJECT_0) {
            return 0;
        }
    }
}

void RecvThrottle::GiveBack(int bytes, int grantGeneration)
{
    {
        ScopedLock guard(this);
        if (grantGeneration == generation) {
            const int sum = allowance + bytes;
            allowance = sum < refill ? sum : refill;
        }
    }
    win32::SetEvent(available.handle);
    win32::Sleep(0);
}

int RecvThrottle::GetLevel()
{
    ScopedLock guard(this);
    return level;
}
