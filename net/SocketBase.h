// The fields every TCP socket object carries, and the holder of its socket handle.
// The object is its own lock (the socket lock); the handle has a lock of its own (the
// handle lock). Order: the socket lock may be held while the handle lock is taken, never
// the other way round, and neither is held across a blocking call.
#pragma once

#include "foundation/Lockable.h"
#include "net/SocketAddress.h"
#include "net/SocketService.h"
#include "platform/Win32.h"

// A socket handle touched only under its own lock, one step per lock: the operations of
// LockedInt for a SOCKET (INVALID_SOCKET = no socket).
class SocketHandle : public CriticalSectionLock {
public:
    explicit SocketHandle(win32::SOCKET initial = win32::INVALID_SOCKET);

    win32::SOCKET Get() const;
    void Set(win32::SOCKET v);
    int Equals(win32::SOCKET v) const;
    int NotEquals(win32::SOCKET v) const;

private:
    win32::SOCKET value;
    SocketHandle& Self() const { return const_cast<SocketHandle&>(*this); }
};

class SocketBase : public CriticalSectionLock {
public:
    SocketHandle handle;
    int lastCloseResult = 0;  // of the last closesocket made by this object
    int family = win32::AF_INET;
    int type = win32::SOCK_STREAM;
    int protocol = 0;
    SocketAddress remote;
    SocketService service;
    int backlog = 5;  // for the caller's listen
    win32::u_long bindAddress = win32::INADDR_ANY;  // network order, for the caller's bind
    win32::in6_addr bindAddress6{};  // the same for a socket of the IPv6 family (:: = any)

    ~SocketBase() override = default;

    // Makes a new socket (closing one held before); the handle or INVALID_SOCKET.
    virtual win32::SOCKET Create() = 0;

protected:
    SocketBase() = default;
};
