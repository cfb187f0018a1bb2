// SessionIdPool: hands out the small numbers that label and colour each
// session's log lines. Numbers rise from 1 and are not reused until the
// counter wraps, even after their sessions have ended.
#pragma once

#include "foundation/Lockable.h"
#include "foundation/SortedPtrMap.h"

class SessionIdPool {
public:
    SessionIdPool();
    ~SessionIdPool();
    SessionIdPool(const SessionIdPool&) = delete;
    SessionIdPool& operator=(const SessionIdPool&) = delete;

    // The next free number, 0 when none is free.
    unsigned Acquire();
    void Release(unsigned number);

    CriticalSectionLock lock;
    SortedPtrMap used;  // key: heap copy of the number; value: a one-byte block
    unsigned next;  // the next number to try
    unsigned capacity;  // numbers run from 1 to capacity - 1
};
