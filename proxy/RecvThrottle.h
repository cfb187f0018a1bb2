// RecvThrottle: the one receive-rate limiter shared by every response relay.
// A level indexes the rate table (bytes per second) or is -1 for no limit;
// the log window's 500 ms timer calls Refill, so each refill hands out half
// the table rate. Relays ask for allowance before every body receive
// (Acquire), hand back what the origin did not deliver (GiveBack), and give
// up when the release event is signalled (force exit, stop, program exit).
//
// The lock (the object itself) guards the fields; it is held only for the
// few field updates, never across a wait, and nests with no other lock.
#pragma once

#include "foundation/Event.h"
#include "foundation/Lockable.h"

class RecvThrottle : public CriticalSectionLock {
public:
    static constexpr int LevelCount = 9;
    static constexpr int FullPower = -1;
    // Bytes per second for levels 0 to 8.
    static constexpr int RateTable[LevelCount] = {250, 500, 1000, 1600, 2000, 4000, 8000, 16000, 32000};

    // Generation 1, both events, then level -1 (no limit).
    RecvThrottle();
    ~RecvThrottle() override;

    // level -1 (no limit) or 0 to 8; other values are ignored.
    void SetLevel(int level);
    // The 500 ms tick: a fresh allowance; what was left is discarded.
    void Refill();
    // Bytes the caller may receive now (at most maxBytes), waiting for
    // allowance without a time limit; 0 when the release event ended the
    // wait (the caller ends its relay). *generation receives the generation
    // of the grant, 0 at Full Power.
    int Acquire(int maxBytes, int* generation);
    // The same, and a wait also ends (with 0) when `cancel`, an event of the
    // caller's, is signalled; null for none. Waiters keep their turn.
    int Acquire(int maxBytes, int* generation, win32::HANDLE cancel);
    // Returns the unreceived part of a grant (bytes > 0, generation != 0);
    // it counts only within the same generation. Wakes one waiter and yields.
    void GiveBack(int bytes, int generation);

    // The level, read under the lock.
    int GetLevel();

    int level;
    int allowance;
    int refill;
    int generation;
    Event available;  // auto-reset: allowance may have become available
    Event release;  // manual-reset: while signalled, waiters give up

private:
    void NextGeneration();
};
