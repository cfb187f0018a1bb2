#include "net/SocketBase.h"

#include "foundation/ScopedLock.h"

SocketHandle::SocketHandle(win32::SOCKET initial)
{
    ScopedLock guard(this);
    value = initial;
}

win32::SOCKET SocketHandle::Get() const
{
    ScopedLock guard(Self());
    return value;
}

void SocketHandle::Set(win32::SOCKET v)
{
    ScopedLock guard(this);
    value = v;
}

int SocketHandle::Equals(win32::SOCKET v) const
{
    ScopedLock guard(Self());
    return value == v ? 1 : 0;
}

int SocketHandle::NotEquals(win32::SOCKET v) const
{
    ScopedLock guard(Self());
    return value != v ? 1 : 0;
}
