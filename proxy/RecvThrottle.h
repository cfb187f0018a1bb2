// RecvThrottle: the one receive-rate limiter shared by every response relay.
// A level indexes the rate table (bytes per second) or is -1 for no limit;
// the log window's 500 ms timer calls Refill, so each refill hands out half
// the table rate. Relays ask for allowance before every body receive
// (Acquire), hand back what the origin did not deliver (GiveBack), and give
// up when the release event is signalled (force exit, stop, program exit).
//
// Smooth mode makes the throttle behave more like a line: the timer refills
// every 50 ms with the allowance of the time that has passed, and waiting
// receivers queue for it and take it in turns of about one packet, so many
// downloads advance together instead of one taking a whole refill.
//
// The throttle also carries the line's round-trip time, which the relays
// and tunnels read when they set up their delay lines.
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
    // Bytes per second for levels 0 to 8, unless a table of the user's
    // replaces them.
    static constexpr int RateTable[LevelCount] = {250, 500, 1000, 1600, 2000, 4000, 8000, 16000, 32000};
    static constexpr int MinRate = 100;
    static constexpr int MaxRate = 100000000;
    static constexpr win32::UINT RefillPeriodMs = 500;
    static constexpr win32::UINT SmoothRefillPeriodMs = 50;
    // A waiter's share of a smooth refill when others wait too: about a packet.
    static constexpr int TurnBytes = 1500;
    static constexpr int MaxLatencyMs = 5000;

    // Generation 1, both events, the default table, then level -1 (no limit).
    RecvThrottle();
    ~RecvThrottle() override;

    // level -1 (no limit) or 0 to 8; other values are ignored.
    void SetLevel(int level);
    // The timer's tick: a fresh allowance; what was left is discarded. In
    // smooth mode a twentieth of the rate is added to what is left (to at
    // most one refill of it when nobody waits).
    void Refill();
    // The same for a timer that skips the ticks it was late for, as the
    // window timers do: in smooth mode the refills of the 50 ms periods
    // since the last one are handed out together (ten at most), so a busy
    // thread costs no rate.
    void RefillFromTimer();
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
    // 1 when the table holds nine increasing rates from MinRate to MaxRate.
    static int ValidRates(const int* table);
    // Replaces the rate table (the current level keeps its index); 0 and no
    // change when the table is not valid.
    int SetRates(const int* table);
    void GetRates(int* table);
    // The rate of the current level in bytes per second, 0 at Full Power.
    int GetRate();
    void SetSmooth(int on);
    int GetSmooth();
    // How often the timer should call Refill: 500 ms, or 50 ms when smooth.
    win32::UINT GetRefillPeriod();
    // How many receivers wait in the queue for a smooth turn.
    int Waiting();
    // The line's round-trip time in milliseconds (0 for none), clamped to
    // 0..MaxLatencyMs.
    void SetLatency(int milliseconds);
    int GetLatency();

    int level;
    int allowance;
    // Bytes per refill: half the level's rate (a twentieth when smooth), at
    // least 1; 0 at Full Power.
    int refill;
    int generation;
    Event available;  // auto-reset: allowance may have become available
    Event release;  // manual-reset: while signalled, waiters give up
    // Manual-reset: signalled while a level limits, the only time an Acquire
    // can wait, so that whoever watches for a relay waiting for allowance
    // needs to look only then.
    Event limiting;
    int rates[LevelCount];
    int smooth;
    int latency;

private:
    struct Waiter;

    void NextGeneration();
    void RefillTicks(int catchUp);
    // Sets refill and allowance for the level, rates and mode.
    void Reset();
    int AcquireTurn(int maxBytes, int* generation, win32::HANDLE cancel);
    // A grant for self (null: a caller not in the queue), or 0 when it must wait.
    int TakeTurn(int maxBytes, Waiter* self);
    void Enqueue(Waiter* waiter);
    void Dequeue(Waiter* waiter);
    // Under the lock, so that no waiter leaves (and closes its event) while
    // it is signalled: the first waiter when allowance is left, or all of
    // them after a change of level, rates or mode.
    void WakeHead();
    void WakeAll();

    // Smooth mode: when the last refill was, and the part of a byte of
    // allowance (in twentieths) that it did not hand out.
    win32::DWORD lastRefill = 0;
    int credit = 0;
    // The most a give-back may bring the allowance to.
    int ceiling = 0;
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
};
