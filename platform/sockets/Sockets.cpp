// Socket calls: each looks its SOCKET up in the table, holds an in-call reference while it
// runs, and turns errno into WinSock's error codes. A blocking call that returns because
// another thread closed the socket fails with WSAEINTR.
#include "platform/sockets/Internal.h"
#include "platform/sockets/SocketTable.h"

#include <chrono>

namespace win32 {

using sockets::Acquire;
using sockets::ErrorFromErrno;
using sockets::Fail;
using sockets::FailSocket;
using sockets::FromKernel;
using sockets::KernelAddress;
using sockets::QueuedForPeer;
using sockets::SocketRef;
using sockets::ToKernel;

namespace {

bool KernelFlags(int flags, int& out)
{
    if ((flags & ~(ws::msgOob | ws::msgPeek | ws::msgDontRoute)) != 0) {
        return false;
    }
    out = ((flags & ws::msgOob) ? MSG_OOB : 0) | ((flags & ws::msgPeek) ? MSG_PEEK : 0) |
        ((flags & ws::msgDontRoute) ? MSG_DONTROUTE : 0);
    return true;
}

// Errors that belong to one pending connection, not to the listening socket.
bool AcceptShouldRetry(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Waits until a non-blocking connect has finished, the socket is being closed or the
// socket's send time limit has passed.
int FinishConnect(const SocketRef& ref)
{
    ::pollfd p{ref.Fd(), POLLOUT, 0};
    const auto limit = std::chrono::milliseconds(ref.State().sendLimitMs.load(std::memory_order_relaxed));
    const auto start = std::chrono::steady_clock::now();
    int ready;
    for (;;) {
        int waitMs = -1;
        if (limit.count() != 0) {
            // Rounded up: a wait cut short by a part of a millisecond left the
            // caller, who counts whole milliseconds, a moment for its next address.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                limit - (std::chrono::steady_clock::now() - start));
            waitMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        ready = ::poll(&p, 1, waitMs);
        if (ready >= 0 || errno != EINTR) {
            break;
        }
    }
    if (ref.Closing()) {
        return WSAEINTR;
    }
    if (ready == 0) {
        return WSAETIMEDOUT;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(ref.Fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return ErrorFromErrno(errno);
    }
    if (error != 0) {
        return ErrorFromErrno(error);
    }
    KernelAddress peer;
    if (::getpeername(ref.Fd(), peer.Record(), &peer.length) != 0) {
        return WSAECONNABORTED;
    }
    return 0;
}

// The checks that send and recv share: 0, or the error to fail with.
int CheckTransfer(const SocketRef& ref, const char* buffer, int length, int flags, int& kernelFlags)
{
    if (!ref) {
        return WSAENOTSOCK;
    }
    if (!KernelFlags(flags, kernelFlags)) {
        return WSAEOPNOTSUPP;
    }
    if (length < 0 || (buffer == nullptr && length > 0)) {
        return WSAEFAULT;
    }
    return 0;
}

// A broadcast address of one of this machine's networks (prefixes of /30
// and shorter: /31 and /32 have none).
bool IsLocalBroadcast(in_addr_t address)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const in_addr_t own = ntohl(reinterpret_cast<const ::sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        const in_addr_t mask = ntohl(reinterpret_cast<const ::sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        found = (~mask) > 1 && (own | ~mask) == ntohl(address);
    }
    ::freeifaddrs(list);
    return found;
}

bool IsMulticastOrBroadcast(in_addr_t address)
{
    const in_addr_t host = ntohl(address);
    // No network's broadcast address is 0.0.0.0, and every origin connection
    // binds there first: the interface list is a netlink dump under a lock
    // the whole system shares.
    if (host == INADDR_ANY) {
        return false;
    }
    return IN_MULTICAST(host) || host == INADDR_BROADCAST || IsLocalBroadcast(address);
}

in_port_t PortOf(KernelAddress& address)
{
    if (address.Family() == AF_INET) {
        return reinterpret_cast<const ::sockaddr_in*>(address.Record())->sin_port;
    }
    if (address.Family() == AF_INET6) {
        return reinterpret_cast<const ::sockaddr_in6*>(address.Record())->sin6_port;
    }
    return 1;  // no port to choose
}

bool IsStream(int fd)
{
    int type = 0;
    socklen_t size = sizeof(type);
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

// WinSock does not bind a stream socket to a multicast or broadcast
// address; Linux binds one to an IPv4 address of either kind, and a
// listener there is never reached.
int CheckStreamAddress(KernelAddress& address)
{
    bool refused = false;
    if (address.Family() == AF_INET) {
        refused = IsMulticastOrBroadcast(reinterpret_cast<const ::sockaddr_in*>(address.Record())->sin_addr.s_addr);
    } else if (address.Family() == AF_INET6) {
        unsigned char bytes[16];
        std::memcpy(bytes, &reinterpret_cast<const ::sockaddr_in6*>(address.Record())->sin6_addr, sizeof(bytes));
        static constexpr unsigned char MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        in_addr_t mapped = 0;
        std::memcpy(&mapped, bytes + 12, sizeof(mapped));
        refused = bytes[0] == 0xFF ||
            (std::memcmp(bytes, MappedPrefix, sizeof(MappedPrefix)) == 0 && IsMulticastOrBroadcast(mapped));
    }
    return refused ? WSAEADDRNOTAVAIL : 0;
}

}  // namespace

SOCKET socket(int af, int type, int protocol)
{
    if (!sockets::IsStarted()) {
        return FailSocket(WSANOTINITIALISED);
    }
    const int family = sockets::KernelFamily(af);
    if (family < 0) {
        return FailSocket(WSAEAFNOSUPPORT);
    }
    int kernelType;
    if (type == ws::sockStream) {
        kernelType = SOCK_STREAM;
    } else if (type == ws::sockDgram) {
        kernelType = SOCK_DGRAM;
    } else {
        return FailSocket(WSAESOCKTNOSUPPORT);
    }
    if (protocol != ws::ipprotoIp && protocol != ws::ipprotoTcp && protocol != ws::ipprotoUdp) {
        return FailSocket(WSAEPROTONOSUPPORT);
    }
    int fd = ::socket(family, kernelType | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        return FailSocket(ErrorFromErrno(errno));
    }
    if (family == AF_INET6) {
        // IPv6 sockets carry IPv6 alone unless the caller says otherwise, as on WinSock.
        int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    }
    if (kernelType == SOCK_STREAM) {
        // A listening port can be bound again while old connections on it wait out
        // TIME_WAIT, as on WinSock; a port with a live listener stays taken.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockets::ApplyNoDelay(fd, sockets::SocketState::NoDelayUnset);
    }
    SOCKET s = sockets::Register(fd, kernelType == SOCK_STREAM, family);
    if (s == INVALID_SOCKET) {
        ::close(fd);
        return FailSocket(WSAEMFILE);
    }
    return s;
}

int closesocket(SOCKET s)
{
    int error = sockets::Close(s);
    return error != 0 ? Fail(error) : 0;
}

int bind(SOCKET s, const sockaddr* name, int nameLength)
{
    SocketRef ref = Acquire(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    KernelAddress address;
    if (int error = ToKernel(name, nameLength, address); error != 0) {
        return Fail(error);
    }
    const bool stream = IsStream(ref.Fd());
    if (int error = stream ? CheckStreamAddress(address) : 0; error != 0) {
        return Fail(error);
    }
    if (stream && PortOf(address) == 0) {
        // Bound before a connect, as every origin connection is: the port is
        // chosen by the connect, among those free towards that one peer. A
        // port chosen here must be free of every socket of the machine, and
        // with thousands of connections open or in TIME_WAIT that search held
        // the port table's locks for most of each connection's time. A listen
        // still chooses a port of its own.
        const int on = 1;
        ::setsockopt(ref.Fd(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
    }
    if (::bind(ref.Fd(), address.Record(), address.length) != 0) {
        return Fail(ErrorFromErrno(errno));
    }
    return 0;
}

int listen(SOCKET s, int backlog)
{
    SocketRef ref = Acquire(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    if (::listen(ref.Fd(), backlog < 0 ? 0 : backlog) != 0) {
        return Fail(ErrorFromErrno(errno));
    }
    return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength)
{
    SocketRef ref = Acquire(s);
    if (!ref) {
        return FailSocket(WSAENOTSOCK);
    }
    // Checked before the accept, so a record too small does not cost the connection.
    const int family = ref.State().family.load(std::memory_order_relaxed);
    if (address != nullptr && (addressLength == nullptr || *addressLength < sockets::RecordLength(family))) {
        return FailSocket(WSAEFAULT);
    }
    for (;;) {
        KernelAddress peer;
        int fd = ::accept4(ref.Fd(), peer.Record(), &peer.length, SOCK_CLOEXEC);
        if (fd >= 0) {
            // An accepted socket takes its listener's Nagle setting, as on WinSock: the kernel
            // copied the listener's own, and Register the caller's view of it.
            SOCKET accepted = sockets::Register(fd, true, family, &ref.State());
            if (accepted == INVALID_SOCKET) {
                ::close(fd);
                return FailSocket(WSAEMFILE);
            }
            if (address != nullptr) {
                FromKernel(peer, address, addressLength);
            }
            return accepted;
        }
        int error = errno;
        if (ref.Closing()) {
            return FailSocket(WSAEINTR);
        }
        if (!AcceptShouldRetry(error)) {
            return FailSocket(ErrorFromErrno(error));
        }
    }
}

int connect(SOCKET s, const sockaddr* name, int nameLength)
{
    SocketRef ref = Acquire(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    KernelAddress address;
    if (int error = ToKernel(name, nameLength, address); error != 0) {
        return Fail(error);
    }
    // A blocking connect is not woken by shutdown when shutdown came first, so the connect
    // runs non-blocking and waits in poll, which sees the shutdown mark either way.
    int fd = ref.Fd();
    int fileFlags = ::fcntl(fd, F_GETFL);
    if (fileFlags < 0 || ::fcntl(fd, F_SETFL, fileFlags | O_NONBLOCK) != 0) {
        return Fail(ErrorFromErrno(errno));
    }
    int error = 0;
    if (::connect(fd, address.Record(), address.length) != 0) {
        error = errno;
        error = (error == EINPROGRESS || error == EINTR) ? FinishConnect(ref) : ErrorFromErrno(error);
    }
    ::fcntl(fd, F_SETFL, fileFlags);
    if (error == 0 && ref.Closing()) {
        error = WSAEINTR;
    }
    return error != 0 ? Fail(error) : 0;
}

int send(SOCKET s, const char* buffer, int length, int flags)
{
    SocketRef ref = Acquire(s);
    int kernelFlags = 0;
    if (int error = CheckTransfer(ref, buffer, length, flags, kernelFlags); error != 0) {
        return Fail(error);
    }
    // With a time limit the kernel's own time-out is a slice of it. Its wait for room ends
    // only once a third of the buffer is free, which a peer that reads slowly but steadily
    // may take longer than the limit to free: so the limit counts from the last time the
    // peer took any byte, as the shrinking queue shows.
    using Clock = std::chrono::steady_clock;
    const auto limit = std::chrono::milliseconds(ref.State().sendLimitMs.load(std::memory_order_relaxed));
    Clock::time_point lastTaken = Clock::now();
    int queued = limit.count() != 0 ? QueuedForPeer(ref.Fd()) : -1;
    for (;;) {
        ssize_t n = ::send(ref.Fd(), buffer, static_cast<size_t>(length), kernelFlags | MSG_NOSIGNAL);
        if (n > 0 || (n == 0 && !ref.Closing())) {
            return static_cast<int>(n);
        }
        int error = errno;
        if (ref.Closing()) {
            return Fail(WSAEINTR);
        }
        // Sockets block here: the kernel gave up only because a slice of the limit ran out.
        if (error == EAGAIN || error == EWOULDBLOCK) {
            const int now = QueuedForPeer(ref.Fd());
            if (now >= 0 && queued >= 0 && now < queued) {
                lastTaken = Clock::now();
            }
            queued = now;
            if (limit.count() == 0 || Clock::now() - lastTaken >= limit) {
                return Fail(WSAETIMEDOUT);
            }
            continue;
        }
        if (error != EINTR) {
            return Fail(ErrorFromErrno(error));
        }
    }
}

int recv(SOCKET s, char* buffer, int length, int flags)
{
    SocketRef ref = Acquire(s);
    int kernelFlags = 0;
    if (int error = CheckTransfer(ref, buffer, length, flags, kernelFlags); error != 0) {
        return Fail(error);
    }
    for (;;) {
        // Out-of-band bytes and datagrams never pass through the read-ahead buffer.
        ssize_t n = (kernelFlags & MSG_OOB) != 0 || !ref.State().stream.load(std::memory_order_relaxed)
            ? ::recv(ref.Fd(), buffer, static_cast<size_t>(length), kernelFlags)
            : ref.State().input.Recv(ref.Fd(), buffer, static_cast<size_t>(length), kernelFlags);
        if (n > 0) {
            return static_cast<int>(n);
        }
        int error = errno;
        if (ref.Closing()) {
            return Fail(WSAEINTR);  // shutdown by closesocket reads as an end of stream
        }
        if (n == 0) {
            return 0;
        }
        if (error != EINTR) {
            return Fail(ErrorFromErrno(error));
        }
    }
}

int shutdown(SOCKET s, int how)
{
    SocketRef ref = Acquire(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    int kernelHow;
    if (how == ws::sdReceive) {
        kernelHow = SHUT_RD;
    } else if (how == ws::sdSend) {
        kernelHow = SHUT_WR;
    } else if (how == ws::sdBoth) {
        kernelHow = SHUT_RDWR;
    } else {
        return Fail(WSAEINVAL);
    }
    if (::shutdown(ref.Fd(), kernelHow) != 0) {
        return Fail(ErrorFromErrno(errno));
    }
    return 0;
}

}  // namespace win32
