#include "proxy/RecvThrottle.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "foundation/ScopedLock.h"

namespace {

// A timer held up for longer than this does not make up for the rest.
constexpr int MaxCatchUpRefills = 10;

}  // namespace

// A receiver queued for its turn of a smooth refill; lives on its stack.
struct RecvThrottle::Waiter {
    Waiter() : wake(win32::FALSE, win32::FALSE) { }
    Event wake;
    Waiter* previous = nullptr;
    Waiter* next = nullptr;
};

RecvThrottle::RecvThrottle()
    : level(FullPower),
      allowance(0),
      refill(0),
      generation(1),
      available(win32::FALSE, win32::FALSE),
      release(win32::TRUE, win32::FALSE),
      limiting(win32::TRUE, win32::FALSE),
      rates{},
      smooth(0),
      latency(0)
{
    std::copy(std::begin(RateTable), std::end(RateTable), rates);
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

void RecvThrottle::Reset()
{
    if (level == FullPower) {
        refill = 0;
    } else {
        const int share = rates[level] / (smooth != 0 ? 20 : 2);
        refill = share > 1 ? share : 1;
    }
    allowance = refill;
    ceiling = refill;
    credit = 0;
    lastRefill = win32::GetTickCount();
    NextGeneration();
}

void RecvThrottle::SetLevel(int newLevel)
{
    if (newLevel < FullPower || newLevel >= LevelCount) {
        return;
    }
    {
        ScopedLock guard(this);
        level = newLevel;
        Reset();
        WakeAll();
    }
    // Signalled outside the lock; a change that raced this one is caught by
    // the second look, so the event ends up telling the last level set.
    for (int shown = GetLevel();;) {
        if (shown == FullPower) {
            win32::ResetEvent(limiting.handle);
        } else {
            win32::SetEvent(limiting.handle);
        }
        const int now = GetLevel();
        if (now == shown) {
            break;
        }
        shown = now;
    }
    win32::SetEvent(available.handle);
}

void RecvThrottle::Refill()
{
    RefillTicks(0);
}

void RecvThrottle::RefillFromTimer()
{
    RefillTicks(1);
}

void RecvThrottle::RefillTicks(int catchUp)
{
    {
        ScopedLock guard(this);
        const win32::DWORD now = win32::GetTickCount();
        const int periods = static_cast<int>((now - lastRefill) / SmoothRefillPeriodMs);
        lastRefill = now;
        if (smooth != 0 && level != FullPower) {
            const int ticks = catchUp != 0 ? std::clamp(periods, 1, MaxCatchUpRefills) : 1;
            const long long twentieths = credit + static_cast<long long>(rates[level]) * ticks;
            credit = static_cast<int>(twentieths % 20);
            // What is left is kept for the waiters; with none, at most one
            // refill of it: a download between two requests loses nothing,
            // and an idle line builds up no burst.
            const int kept = head != nullptr ? std::max(allowance, 0) : std::clamp(allowance, 0, refill);
            allowance = kept + static_cast<int>(twentieths / 20);
            ceiling = allowance;
            NextGeneration();
            WakeHead();
        } else {
            allowance = refill;
            ceiling = refill;
            NextGeneration();
        }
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
        int queued = 0;
        {
            ScopedLock guard(this);
            if (level == FullPower) {
                *grantGeneration = 0;
                return maxBytes;
            }
            queued = smooth;
            *grantGeneration = generation;
            if (queued == 0 && allowance > 0) {
                grant = allowance < maxBytes ? allowance : maxBytes;
                allowance -= grant;
                left = allowance;
            }
        }
        if (queued != 0) {
            const int turn = AcquireTurn(maxBytes, grantGeneration, cancel);
            if (turn >= 0) {
                return turn;
            }
            continue;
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

// The smooth mode's Acquire: -1 when the mode or level changed underneath
// (the caller looks again).
int RecvThrottle::AcquireTurn(int maxBytes, int* grantGeneration, win32::HANDLE cancel)
{
    std::optional<Waiter> self;
    for (;;) {
        {
            ScopedLock guard(this);
            if (level == FullPower || smooth == 0) {
                if (self) {
                    Dequeue(&*self);
                }
                return -1;
            }
            *grantGeneration = generation;
            const int grant = TakeTurn(maxBytes, self ? &*self : nullptr);
            if (grant > 0) {
                return grant;
            }
            if (!self) {
                self.emplace();
                Enqueue(&*self);
            }
        }
        const win32::HANDLE events[3] = {self->wake.handle, release.handle, cancel};
        const win32::DWORD count = cancel != nullptr ? 3 : 2;
        if (win32::WaitForMultipleObjects(count, events, win32::FALSE, win32::INFINITE) != win32::WAIT_OBJECT_0) {
            ScopedLock guard(this);
            Dequeue(&*self);
            WakeHead();
            return 0;
        }
    }
}

int RecvThrottle::TakeTurn(int maxBytes, Waiter* self)
{
    if (allowance <= 0 || (head != nullptr && head != self)) {
        return 0;
    }
    const int turn = std::min(TurnBytes, refill);
    const int whole = std::min(turn, maxBytes);
    const int grant = std::min(allowance, whole);
    // With others waiting, the rest of a refill is no turn: it is kept
    // for the next refill, so each waiter gets whole turns in order.
    const bool othersWait = head != nullptr && (head != self || head->next != nullptr);
    if (grant < whole && othersWait) {
        return 0;
    }
    allowance -= grant;
    if (self != nullptr) {
        Dequeue(self);
    }
    WakeHead();
    return grant;
}

void RecvThrottle::Enqueue(Waiter* waiter)
{
    waiter->previous = tail;
    waiter->next = nullptr;
    if (tail != nullptr) {
        tail->next = waiter;
    } else {
        head = waiter;
    }
    tail = waiter;
}

void RecvThrottle::Dequeue(Waiter* waiter)
{
    if (waiter->previous != nullptr) {
        waiter->previous->next = waiter->next;
    } else if (head == waiter) {
        head = waiter->next;
    }
    if (waiter->next != nullptr) {
        waiter->next->previous = waiter->previous;
    } else if (tail == waiter) {
        tail = waiter->previous;
    }
    waiter->previous = nullptr;
    waiter->next = nullptr;
}

void RecvThrottle::WakeHead()
{
    if (head != nullptr && allowance > 0) {
        win32::SetEvent(head->wake.handle);
    }
}

void RecvThrottle::WakeAll()
{
    for (Waiter* w = head; w != nullptr; w = w->next) {
        win32::SetEvent(w->wake.handle);
    }
}

void RecvThrottle::GiveBack(int bytes, int grantGeneration)
{
    {
        ScopedLock guard(this);
        if (grantGeneration == generation) {
            const int sum = allowance + bytes;
            allowance = sum < ceiling ? sum : ceiling;
        }
        WakeHead();
    }
    win32::SetEvent(available.handle);
    win32::Sleep(0);
}

int RecvThrottle::GetLevel()
{
    ScopedLock guard(this);
    return level;
}

int RecvThrottle::Waiting()
{
    ScopedLock guard(this);
    int count = 0;
    for (const Waiter* w = head; w != nullptr; w = w->next) {
        ++count;
    }
    return count;
}

int RecvThrottle::ValidRates(const int* table)
{
    for (int i = 0; i < LevelCount; ++i) {
        if (table[i] < MinRate || table[i] > MaxRate || (i > 0 && table[i] <= table[i - 1])) {
            return 0;
        }
    }
    return 1;
}

int RecvThrottle::SetRates(const int* table)
{
    if (ValidRates(table) == 0) {
        return 0;
    }
    {
        ScopedLock guard(this);
        if (std::equal(table, table + LevelCount, rates)) {
            return 1;
        }
        std::copy(table, table + LevelCount, rates);
        Reset();
        WakeAll();
    }
    win32::SetEvent(available.handle);
    return 1;
}

void RecvThrottle::GetRates(int* table)
{
    ScopedLock guard(this);
    std::copy(rates, rates + LevelCount, table);
}

int RecvThrottle::GetRate()
{
    ScopedLock guard(this);
    return level == FullPower ? 0 : rates[level];
}

void RecvThrottle::SetSmooth(int on)
{
    {
        ScopedLock guard(this);
        const int wanted = on != 0 ? 1 : 0;
        if (wanted == smooth) {
            return;
        }
        smooth = wanted;
        Reset();
        WakeAll();
    }
    win32::SetEvent(available.handle);
}

int RecvThrottle::GetSmooth()
{
    ScopedLock guard(this);
    return smooth;
}

win32::UINT RecvThrottle::GetRefillPeriod()
{
    return GetSmooth() != 0 ? SmoothRefillPeriodMs : RefillPeriodMs;
}

void RecvThrottle::SetLatency(int milliseconds)
{
    ScopedLock guard(this);
    latency = std::clamp(milliseconds, 0, MaxLatencyMs);
}

int RecvThrottle::GetLatency()
{
    ScopedLock guard(this);
    return latency;
}
