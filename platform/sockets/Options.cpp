// Socket options, translated between WinSock's levels, names and records and the
// kernel's (SO_LINGER: two 16-bit fields against two ints), and the socket's addresses.
#include "platform/sockets/Internal.h"
#include "platform/sockets/SocketTable.h"

namespace win32 {

using sockets::Acquire;
using sockets::ErrorFromErrno;
using sockets::Fail;
using sockets::FromKernel;
using sockets::KernelAddress;
using sockets::SocketRef;

namespace {

// A socket option in WinSock's terms mapped to the kernel's; false when not offered.
bool KernelOption(int level, int name, int& kernelLevel, int& kernelName)
{
    if (level == ws::solSocket) {
        kernelLevel = SOL_SOCKET;
        switch (name) {
        case ws::soReuseAddr:
            kernelName = SO_REUSEADDR;
            return true;
        case ws::soKeepAlive:
            kernelName = SO_KEEPALIVE;
            return true;
        case ws::soLinger:
            kernelName = SO_LINGER;
            return true;
        case ws::soSndBuf:
            kernelName = SO_SNDBUF;
            return true;
        case ws::soRcvBuf:
            kernelName = SO_RCVBUF;
            return true;
        case ws::soSndTimeo:
            kernelName = SO_SNDTIMEO;
            return true;
        case ws::soError:
            kernelName = SO_ERROR;
            return true;
        case ws::soType:
            kernelName = SO_TYPE;
            return true;
        default:
            return false;
        }
    }
    if (level == ws::ipprotoTcp && name == ws::tcpNoDelay) {
        kernelLevel = IPPROTO_TCP;
        kernelName = TCP_NODELAY;
        return true;
    }
    if (level == ws::ipprotoIpv6 && name == ws::ipv6V6Only) {
        kernelLevel = IPPROTO_IPV6;
        kernelName = IPV6_V6ONLY;
        return true;
    }
    return false;
}

}  // namespace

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
        if (ref.State().stream.load(std::memory_order_relaxed)) {
            // Only the final close reads it (see SocketState).
            ref.State().lingerSeconds.store(in.l_onoff != 0 ? in.l_linger : sockets::SocketState::NoLinger,
                                            std::memory_order_relaxed);
            return 0;
        }
        ::linger out{in.l_onoff != 0 ? 1 : 0, in.l_linger};
        r = ::setsockopt(ref.Fd(), SOL_SOCKET, SO_LINGER, &out, sizeof(out));
    } else if (kernelName == SO_SNDTIMEO && kernelLevel == SOL_SOCKET) {
        if (valueLength < static_cast<int>(sizeof(DWORD))) {
            return Fail(WSAEFAULT);
        }
        DWORD milliseconds;
        std::memcpy(&milliseconds, value, sizeof(milliseconds));
        const DWORD slice = sockets::SendSliceMs(milliseconds);
        ::timeval limit{static_cast<time_t>(slice / 1000), static_cast<suseconds_t>(slice % 1000) * 1000};
        r = ::setsockopt(ref.Fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        if (r == 0) {
            ref.State().sendLimitMs.store(milliseconds, std::memory_order_relaxed);
        }
    } else {
        // Boolean and size options are an int in WinSock.
        if (valueLength < static_cast<int>(sizeof(int))) {
            return Fail(WSAEFAULT);
        }
        int v;
        std::memcpy(&v, value, sizeof(v));
        r = ::setsockopt(ref.Fd(), kernelLevel, kernelName, &v, sizeof(v));
        if (r == 0 && kernelLevel == IPPROTO_TCP && kernelName == TCP_NODELAY) {
            ref.State().noDelay.store(v != 0 ? 1 : 0, std::memory_order_relaxed);
        }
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
        if (ref.State().stream.load(std::memory_order_relaxed)) {
            const int seconds = ref.State().lingerSeconds.load(std::memory_order_relaxed);
            in = {seconds != sockets::SocketState::NoLinger ? 1 : 0, seconds > 0 ? seconds : 0};
        } else if (::getsockopt(ref.Fd(), SOL_SOCKET, SO_LINGER, &in, &size) != 0) {
            return Fail(ErrorFromErrno(errno));
        }
        linger out{static_cast<u_short>(in.l_onoff != 0), static_cast<u_short>(in.l_linger)};
        std::memcpy(value, &out, sizeof(out));
        *valueLength = static_cast<int>(sizeof(linger));
        return 0;
    }
    if (kernelName == SO_SNDTIMEO && kernelLevel == SOL_SOCKET) {
        if (*valueLength < static_cast<int>(sizeof(DWORD))) {
            return Fail(WSAEFAULT);
        }
        const DWORD milliseconds = ref.State().sendLimitMs.load(std::memory_order_relaxed);
        std::memcpy(value, &milliseconds, sizeof(milliseconds));
        *valueLength = static_cast<int>(sizeof(DWORD));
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
    } else if (kernelName == TCP_NODELAY && kernelLevel == IPPROTO_TCP) {
        // The kernel's value is our own choice; the caller sees what it set.
        int set = ref.State().noDelay.load(std::memory_order_relaxed);
        v = set == sockets::SocketState::NoDelayUnset ? 0 : set;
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
    if (name == nullptr || nameLength == nullptr) {
        return Fail(WSAEFAULT);
    }
    KernelAddress address;
    if (call(ref.Fd(), address.Record(), &address.length) != 0) {
        return Fail(ErrorFromErrno(errno));
    }
    const int error = FromKernel(address, name, nameLength);
    return error != 0 ? Fail(error) : 0;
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
