#include "foundation/LockedInt.h"

#include "foundation/ScopedLock.h"

LockedInt::LockedInt(int initial) : value(initial)
{
}

int LockedInt::Get() const
{
    ScopedLock guard(Self());
    return value;
}

void LockedInt::Set(int v)
{
    ScopedLock guard(this);
    value = v;
}

int LockedInt::Equals(int v) const
{
    ScopedLock guard(Self());
    return value == v ? 1 : 0;
}

int LockedInt::NotEquals(int v) const
{
    ScopedLock guard(Self());
    return value != v ? 1 : 0;
}
