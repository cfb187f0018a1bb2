// Shared by the sources of the sockets part; not for use outside it.
#pragma once

#include "platform/sockets/Posix.h"

#include <cstring>

namespace win32::sockets {

constexpr int AddressLength = static_cast<int>(sizeof(sockaddr_in));

bool IsStarted();
int ErrorFromErrno(int error);

inline int Fail(int error)
{
    WSASetLastError(error);
    return SOCKET_ERROR;
}

inline SOCKET FailSocket(int error)
{
    WSASetLastError(error);
    return INVALID_SOCKET;
}

// WinSock's IPv4 record to the kernel's; 0 or a WinSock error.
inline int ToKernel(const sockaddr* name, int length, ::sockaddr_in& out)
{
    if (name == nullptr || length < AddressLength) {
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

// The kernel's IPv4 record to WinSock's; the caller has checked the length.
inline void FromKernel(const ::sockaddr_in& in, sockaddr* name, int* length)
{
    sockaddr_in out{};
    out.sin_family = static_cast<SHORT>(ws::afInet);
    out.sin_port = in.sin_port;
    out.sin_addr.s_addr = in.sin_addr.s_addr;
    std::memcpy(name, &out, sizeof(out));
    *length = AddressLength;
}

}  // namespace win32::sockets
