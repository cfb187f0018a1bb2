// Socket calls: each looks its SOCKET up in the table, holds an in-call reference while it
// runs, and turns errno into WinSock's error codes. A blocking call that returns because
// another thread closed the socket (select: any socket of its sets) fails with WSAEINTR.
#include "platform/sockets/Posix.h"
#include "platform/sockets/Internal.h"
#include "platform/sockets/SocketTable.h"

#include <chrono>
#include <climits>
#include <cstring>

namespace win32 {

using sockets::Acquire;
using sockets::ErrorFromErrno;
using sockets::SocketRef;

namespace {

constexpr int kAddressLength = static_cast<int>(sizeof(sockaddr_in));

int Fail(int error)
{
    WSASetLastError(error);
    return SOCKET_ERROR;
}

SOCKET FailSocket(int error)
{
    WSASetLastError(error);
    return INVALID_SOCKET;
}

// WinSock's IPv4 record to the kernel's; 0 or a WinSock error.
int ToKernel(const sockaddr* name, int length, ::sockaddr_in& out)
{
    if (name == nullptr || length < kAddressLength) {
        return WSAEFAULT;
    }
    sockaddr_in in;
    std::memcpy(&in, name, sizeof(in));
    if (in.sin_family != ws::afInet) {
        return WSAEAFNOSUPPORT;
    }
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = in.sin_port;
    out.sin_addr.s_addr = in.sin_addr.s_addr;
    return 0;
}

void FromKernel(const ::sockaddr_in& in, sockaddr* name, int* length)
{
    sockaddr_in out{};
    out.sin_family = static_cast<SHORT>(ws::afInet);
    out.sin_port = in.sin_port;
    out.sin_addr.s_addr = in.sin_addr.s_addr;
    std::memcpy(name, &out, sizeof(out));
    *length = kAddressLength;
}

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

// Waits until a non-blocking connect has finished or the socket is being closed.
int FinishConnect(const SocketRef& ref)
{
    ::pollfd p{ref.Fd(), POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    if (ref.Closing()) {
        return WSAEINTR;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(ref.Fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        return ErrorFromErrno(errno);
    }
    if (error != 0) {
        return ErrorFromErrno(error);
    }
    ::sockaddr_in peer{};
    socklen_t peerSize = sizeof(peer);
    if (::getpeername(ref.Fd(), reinterpret_cast<::sockaddr*>(&peer), &peerSize) != 0) {
        return WSAECONNABORTED;
    }
    return 0;
}

// A socket option in WinSock's terms mapped to the kernel's; false when not offered.
bool KernelOption(int level, int name, int& kernelLevel, int& kernelName)
{
    if (level == ws::solSocket) {
        kernelLevel = SOL_SOCKET;
        switch (name) {
        case ws::soReuseAddr: kernelName = SO_REUSEADDR; return true;
        case ws::soKeepAlive: kernelName = SO_KEEPALIVE; return true;
        case ws::soLinger: kernelName = SO_LINGER; return true;
        case ws::soSndBuf: kernelName = SO_SNDBUF; return true;
        case ws::soRcvBuf: kernelName = SO_RCVBUF; return true;
        case ws::soError: kernelName = SO_ERROR; return true;
        case ws::soType: kernelName = SO_TYPE; return true;
        default: return false;
        }
    }
    if (level == ws::ipprotoTcp && name == ws::tcpNoDelay) {
        kernelLevel = IPPROTO_TCP;
        kernelName = TCP_NODELAY;
        return true;
    }
    return false;
}

int MillisecondsOf(const timeval* timeout)
{
    if (timeout == nullptr) {
        return -1;
    }
    long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

SOCKET socket(int af, int type, int protocol)
{
    if (!sockets::IsStarted()) {
        return FailSocket(WSANOTINITIALISED);
    }
    if (af != ws::afInet) {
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
    int fd = ::socket(AF_INET, kernelType | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        return FailSocket(ErrorFromErrno(errno));
    }
    if (kernelType == SOCK_STREAM) {
        // A listening port can be bound again while old connections on it wait out
        // TIME_WAIT, as on WinSock; a port with a live listener stays taken.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    SOCKET s = sockets::Register(fd);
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
    ::sockaddr_in address;
    if (int error = ToKernel(name, nameLength, address); error != 0) {
        return Fail(error);
    }
    if (::bind(ref.Fd(), reinterpret_cast<::sockaddr*>(&address), sizeof(address)) != 0) {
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
    if (address != nullptr && (addressLength == nullptr || *addressLength < kAddressLength)) {
        return FailSocket(WSAEFAULT);
    }
    for (;;) {
        ::sockaddr_in peer{};
        socklen_t peerSize = sizeof(peer);
        int fd = ::accept4(ref.Fd(), reinterpret_cast<::sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
        if (fd >= 0) {
            SOCKET accepted = sockets::Register(fd);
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
    ::sockaddr_in address;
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
    if (::connect(fd, reinterpret_cast<::sockaddr*>(&address), sizeof(address)) != 0) {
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
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    int kernelFlags;
    if (!KernelFlags(flags, kernelFlags)) {
        return Fail(WSAEOPNOTSUPP);
    }
    if (length < 0 || (buffer == nullptr && length > 0)) {
        return Fail(WSAEFAULT);
    }
    for (;;) {
        ssize_t n = ::send(ref.Fd(), buffer, static_cast<size_t>(length), kernelFlags | MSG_NOSIGNAL);
        if (n > 0 || (n == 0 && !ref.Closing())) {
            return static_cast<int>(n);
        }
        int error = errno;
        if (ref.Closing()) {
            return Fail(WSAEINTR);
        }
        if (error != EINTR) {
            return Fail(ErrorFromErrno(error));
        }
    }
}

int recv(SOCKET s, char* buffer, int length, int flags)
{
    SocketRef ref = Acquire(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    int kernelFlags;
    if (!KernelFlags(flags, kernelFlags)) {
        return Fail(WSAEOPNOTSUPP);
    }
    if (length < 0 || (buffer == nullptr && length > 0)) {
        return Fail(WSAEFAULT);
    }
    for (;;) {
        ssize_t n = ::recv(ref.Fd(), buffer, static_cast<size_t>(length), kernelFlags);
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

int select(int, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const timeval* timeout)
{
    fd_set* sets[3] = {readSet, writeSet, exceptSet};
    constexpr short kEvents[3] = {POLLIN, POLLOUT, POLLPRI};
    u_int total = 0;
    for (fd_set* set : sets) {
        if (set != nullptr) {
            if (set->fd_count > ws::fdSetSize) {
                return Fail(WSAEINVAL);
            }
            total += set->fd_count;
        }
    }
    if (total == 0) {
        return Fail(WSAEINVAL);
    }
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) {
        return Fail(WSAEINVAL);
    }
    // One poll entry per set member, in set order; the references keep every descriptor
    // alive until poll has returned.
    SocketRef refs[3 * ws::fdSetSize];
    ::pollfd polls[3 * ws::fdSetSize];
    u_int n = 0;
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) {
            continue;
        }
        for (u_int i = 0; i < sets[k]->fd_count; ++i, ++n) {
            refs[n] = Acquire(sets[k]->fd_array[i]);
            if (!refs[n]) {
                return Fail(WSAENOTSOCK);
            }
            polls[n] = {refs[n].Fd(), kEvents[k], 0};
        }
    }
    int ms = MillisecondsOf(timeout);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    int ready;
    while ((ready = ::poll(polls, n, ms)) < 0) {
        if (errno != EINTR) {
            return Fail(ErrorFromErrno(errno));
        }
        if (ms > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
    }
    // A member closed by another thread during the wait ends the wait with an error, as
    // for the other blocking calls.
    for (u_int i = 0; i < n; ++i) {
        if (refs[i].Closing()) {
            return Fail(WSAEINTR);
        }
    }
    // Any event on an entry (data, end of stream, reset, error) makes that member ready in
    // its own set.
    int count = 0;
    n = 0;
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) {
            continue;
        }
        u_int kept = 0;
        for (u_int i = 0; i < sets[k]->fd_count; ++i, ++n) {
            if (polls[n].revents != 0) {
                sets[k]->fd_array[kept++] = sets[k]->fd_array[i];
            }
        }
        sets[k]->fd_count = kept;
        count += static_cast<int>(kept);
    }
    return count;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int valueLength)
{
    SocketRef ref = Acquire(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    int kernelLevel, kernelName;
    if (!KernelOption(level, name, kernelLevel, kernelName) || name == ws::soError || name == ws::soType) {
        return Fail(WSAENOPROTOOPT);
    }
    if (value == nullptr) {
        return Fail(WSAEFAULT);
    }
    int r;
    if (kernelName == SO_LINGER && kernelLevel == SOL_SOCKET) {
        if (valueLength < static_cast<int>(sizeof(linger))) {
            return Fail(WSAEFAULT);
        }
        linger in;
        std::memcpy(&in, value, sizeof(in));
        ::linger out{in.l_onoff != 0 ? 1 : 0, in.l_linger};
        r = ::setsockopt(ref.Fd(), SOL_SOCKET, SO_LINGER, &out, sizeof(out));
    } else {
        // Boolean and size options are an int in WinSock.
        if (valueLength < static_cast<int>(sizeof(int))) {
            return Fail(WSAEFAULT);
        }
        int v;
        std::memcpy(&v, value, sizeof(v));
        r = ::setsockopt(ref.Fd(), kernelLevel, kernelName, &v, sizeof(v));
    }
    return r != 0 ? Fail(ErrorFromErrno(errno)) : 0;
}

int getsockopt(SOCKET s, int level, int name, char* value, int* valueLength)
{
    SocketRef ref = Acquire(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    int kernelLevel, kernelName;
    if (!KernelOption(level, name, kernelLevel, kernelName)) {
        return Fail(WSAENOPROTOOPT);
    }
    if (value == nullptr || valueLength == nullptr) {
        return Fail(WSAEFAULT);
    }
    if (kernelName == SO_LINGER && kernelLevel == SOL_SOCKET) {
        if (*valueLength < static_cast<int>(sizeof(linger))) {
            return Fail(WSAEFAULT);
        }
        ::linger in{};
        socklen_t size = sizeof(in);
        if (::getsockopt(ref.Fd(), SOL_SOCKET, SO_LINGER, &in, &size) != 0) {
            return Fail(ErrorFromErrno(errno));
        }
        linger out{static_cast<u_short>(in.l_onoff != 0), static_cast<u_short>(in.l_linger)};
        std::memcpy(value, &out, sizeof(out));
        *valueLength = static_cast<int>(sizeof(linger));
        return 0;
    }
    if (*valueLength < static_cast<int>(sizeof(int))) {
        return Fail(WSAEFAULT);
    }
    int v = 0;
    socklen_t size = sizeof(v);
    if (::getsockopt(ref.Fd(), kernelLevel, kernelName, &v, &size) != 0) {
        return Fail(ErrorFromErrno(errno));
    }
    if (kernelName == SO_ERROR && kernelLevel == SOL_SOCKET && v != 0) {
        v = ErrorFromErrno(v);
    } else if (kernelName == SO_TYPE && kernelLevel == SOL_SOCKET) {
        v = v == SOCK_STREAM ? ws::sockStream : ws::sockDgram;
    }
    std::memcpy(value, &v, sizeof(v));
    *valueLength = static_cast<int>(sizeof(int));
    return 0;
}

namespace {

using NameCall = int (*)(int, ::sockaddr*, socklen_t*);

int AddressOf(SOCKET s, sockaddr* name, int* nameLength, NameCall call)
{
    SocketRef ref = Acquire(s);
    if (!ref) {
        return Fail(WSAENOTSOCK);
    }
    if (name == nullptr || nameLength == nullptr || *nameLength < kAddressLength) {
        return Fail(WSAEFAULT);
    }
    ::sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (call(ref.Fd(), reinterpret_cast<::sockaddr*>(&address), &size) != 0) {
        return Fail(ErrorFromErrno(errno));
    }
    FromKernel(address, name, nameLength);
    return 0;
}

}  // namespace

int getsockname(SOCKET s, sockaddr* name, int* nameLength)
{
    return AddressOf(s, name, nameLength, [](int fd, ::sockaddr* a, socklen_t* l) { return ::getsockname(fd, a, l); });
}

int getpeername(SOCKET s, sockaddr* name, int* nameLength)
{
    return AddressOf(s, name, nameLength, [](int fd, ::sockaddr* a, socklen_t* l) { return ::getpeername(fd, a, l); });
}

}  // namespace win32
