// LockedInt: a 32-bit integer touched only under its own critical section,
// one step per lock, never held across other code, so it can be used from
// any thread and under any other lock (switches, flags, run modes).
#pragma once

#include "foundation/Lockable.h"

class LockedInt : public CriticalSectionLock {
public:
    // Read and write it under the lock (the operations below do).
    int value;

    explicit LockedInt(int initial = 0);

    int Get() const;
    void Set(int v);
    int Equals(int v) const;
    int NotEquals(int v) const;

private:
    LockedInt& Self() const { return const_cast<LockedInt&>(*this); }
};
