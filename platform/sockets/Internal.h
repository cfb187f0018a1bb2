// Shared by the sources of the sockets part; not for use outside it.
#pragma once

#include "platform/sockets/Posix.h"

#include <cstring>

namespace win32::sockets {

constexpr int AddressLength = static_cast<int>(sizeof(sockaddr_in));
constexpr int Address6Length = static_cast<int>(sizeof(sockaddr_in6));

bool IsStarted();
int ErrorFromErrno(int error);

// The kernel's send time-out for a caller's limit (0: none): short enough that a peer
// that takes bytes is looked for a few times within the limit.
inline DWORD SendSliceMs(DWORD limitMs)
{
    constexpr DWORD LongestSlice = 1000;
    const DWORD quarter = limitMs / 4;
    if (limitMs == 0) {
        return 0;
    }
    return quarter == 0 ? 1 : (quarter < LongestSlice ? quarter : LongestSlice);
}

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

// The kernel's family for WinSock's; -1 for a family the layer does not offer.
inline int KernelFamily(int family)
{
    return family == ws::afInet ? AF_INET : family == ws::afInet6 ? AF_INET6 : -1;
}

// The length of WinSock's record for a kernel family (0 for another family).
inline int RecordLength(int kernelFamily)
{
    return kernelFamily == AF_INET ? AddressLength : kernelFamily == AF_INET6 ? Address6Length : 0;
}

// A record in the kernel's terms, of either family.
struct KernelAddress {
    ::sockaddr_storage storage{};
    socklen_t length = sizeof(storage);

    ::sockaddr* Record() { return reinterpret_cast<::sockaddr*>(&storage); }
    int Family() const { return storage.ss_family; }
};

// WinSock's record (IPv4 or IPv6) to the kernel's; 0 or a WinSock error.
inline int ToKernel(const sockaddr* name, int length, KernelAddress& out)
{
    if (name == nullptr || length < static_cast<int>(sizeof(SHORT))) {
        return WSAEFAULT;
    }
    SHORT family;
    std::memcpy(&family, name, sizeof(family));
    out = {};
    if (family == ws::afInet) {
        if (length < AddressLength) {
            return WSAEFAULT;
        }
        sockaddr_in in;
        std::memcpy(&in, name, sizeof(in));
        ::sockaddr_in kernel{};
        kernel.sin_family = AF_INET;
        kernel.sin_port = in.sin_port;
        kernel.sin_addr.s_addr = in.sin_addr.s_addr;
        std::memcpy(&out.storage, &kernel, sizeof(kernel));
        out.length = sizeof(kernel);
        return 0;
    }
    if (family == ws::afInet6) {
        if (length < Address6Length) {
            return WSAEFAULT;
        }
        sockaddr_in6 in;
        std::memcpy(&in, name, sizeof(in));
        ::sockaddr_in6 kernel{};
        kernel.sin6_family = AF_INET6;
        kernel.sin6_port = in.sin6_port;
        kernel.sin6_flowinfo = in.sin6_flowinfo;
        std::memcpy(&kernel.sin6_addr, in.sin6_addr.u.Byte, sizeof(kernel.sin6_addr));
        kernel.sin6_scope_id = in.sin6_scope_id;
        std::memcpy(&out.storage, &kernel, sizeof(kernel));
        out.length = sizeof(kernel);
        return 0;
    }
    return WSAEAFNOSUPPORT;
}

// The kernel's record to WinSock's; 0, or WSAEFAULT when *length has no room for it
// (nothing is written then), or WSAEAFNOSUPPORT for another family.
inline int FromKernel(const KernelAddress& in, sockaddr* name, int* length)
{
    const int needed = RecordLength(in.Family());
    if (needed == 0) {
        return WSAEAFNOSUPPORT;
    }
    if (*length < needed) {
        return WSAEFAULT;
    }
    if (in.Family() == AF_INET) {
        ::sockaddr_in kernel;
        std::memcpy(&kernel, &in.storage, sizeof(kernel));
        sockaddr_in out{};
        out.sin_family = static_cast<SHORT>(ws::afInet);
        out.sin_port = kernel.sin_port;
        out.sin_addr.s_addr = kernel.sin_addr.s_addr;
        std::memcpy(name, &out, sizeof(out));
    } else {
        ::sockaddr_in6 kernel;
        std::memcpy(&kernel, &in.storage, sizeof(kernel));
        sockaddr_in6 out{};
        out.sin6_family = static_cast<SHORT>(ws::afInet6);
        out.sin6_port = kernel.sin6_port;
        out.sin6_flowinfo = kernel.sin6_flowinfo;
        std::memcpy(out.sin6_addr.u.Byte, &kernel.sin6_addr, sizeof(out.sin6_addr));
        out.sin6_scope_id = kernel.sin6_scope_id;
        std::memcpy(name, &out, sizeof(out));
    }
    *length = needed;
    return 0;
}

}  // namespace win32::sockets
