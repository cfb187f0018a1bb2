// The table behind SOCKET values. A SOCKET names a slot and that slot's generation, so a
// value is never handed out twice. Every call into a socket holds an in-call reference
// (SocketRef) for its whole run; closesocket marks the slot closed, wakes the calls still
// inside, and the descriptor is closed by whoever drops the last reference. Lookups take
// no lock: one atomic word per slot holds the generation, the closed mark and the count.
// The final close of a lingering socket waits only while sent data is not yet acknowledged,
// as WinSock's does; Linux would also wait for the peer to acknowledge the FIN.
// Accepted sockets take the listener's Nagle setting from the kernel, which copies it.
// Stream sockets send without Nagle's delay underneath (a head and a body sent back to back
// would otherwise wait for the peer's delayed ACK); the option reads as the caller set it.
// Short reads are served from a small buffer of the socket's own (ReadAhead.h).
#pragma once

#include "platform/sockets/ReadAhead.h"
#include "platform/sockets/WinSock.h"

#include <atomic>
#include <cstdint>

namespace win32::sockets {

struct Slot;

// What the layer keeps for a socket beside its descriptor; fresh for every new SOCKET.
struct SocketState {
    static constexpr int NoDelayUnset = -1;  // reads as 0, WinSock's default
    // Only a byte stream reads ahead: a datagram is never split across recvs.
    std::atomic<bool> stream{false};
    static constexpr int NoLinger = -1;
    // SO_LINGER of a stream socket as the caller set it: NoLinger (off), 0 (the close resets
    // the connection) or the seconds the final close may wait for unacknowledged data. Kept
    // here alone and given to the kernel only by the final close, which is the only call the
    // option changes: setting it costs no call into the kernel, nor does a close that has
    // nothing to wait for.
    std::atomic<int> lingerSeconds{NoLinger};
    // TCP_NODELAY as the caller set it (0 or 1), or NoDelayUnset.
    std::atomic<int> noDelay{NoDelayUnset};
    // The kernel's address family (AF_INET or AF_INET6): the size of its records.
    std::atomic<int> family{0};
    // SO_SNDTIMEO as the caller set it, in milliseconds (0: no limit). The kernel's own
    // time-out is a slice of it, after which send looks whether the peer took anything.
    std::atomic<std::uint32_t> sendLimitMs{0};
    ReadAhead input;
};

// An in-call reference to an open socket; empty when the SOCKET was unknown or closed.
class SocketRef {
public:
    SocketRef() = default;
    explicit SocketRef(Slot* slot) : slot_(slot) { }
    SocketRef(SocketRef&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
    SocketRef& operator=(SocketRef&& other) noexcept;
    SocketRef(const SocketRef&) = delete;
    SocketRef& operator=(const SocketRef&) = delete;
    ~SocketRef() { Release(); }

    explicit operator bool() const { return slot_ != nullptr; }
    int Fd() const;
    SocketState& State() const;
    // True once closesocket has been called: a call that returns now was woken by it.
    bool Closing() const;
    void Release();

private:
    Slot* slot_ = nullptr;
};

// Takes over `fd` of the kernel's `family`; INVALID_SOCKET when the table is full (the
// caller still owns `fd`). An accepted socket names its listener: the kernel gave it the
// listener's family and options (linger too).
SOCKET Register(int fd, bool stream, int family, const SocketState* listener = nullptr);
// Sets the kernel's TCP_NODELAY for the caller's setting (unset: on, our own choice).
void ApplyNoDelay(int fd, int noDelay);
// A reference to an open socket, or an empty one (the caller reports WSAENOTSOCK).
SocketRef Acquire(SOCKET s);
// Marks the socket closed and wakes the calls inside it; 0, or WSAENOTSOCK.
int Close(SOCKET s);
// Bytes of a stream socket not yet acknowledged by the peer (sent or not); -1 when the
// kernel does not say (not a connected stream socket).
int QueuedForPeer(int fd);

}  // namespace win32::sockets
