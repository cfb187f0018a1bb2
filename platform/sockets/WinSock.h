// WinSock 1.1 sockets over Linux, for the code above the platform layer.
//
// A SOCKET is not a descriptor: it is a value from the layer's own table that is never
// handed out twice in the life of the process. closesocket may be called while other
// threads are blocked in accept, connect, recv, send or select on the same SOCKET; those
// calls then return with an error (WSAEINTR) and the descriptor is released only after the
// last of them has left. A call on a closed SOCKET fails with WSAENOTSOCK. Name and
// service look-ups and inet_ntoa return storage that belongs to the calling thread.
// Beside WinSock 1.1, the IPv6 part of WinSock 2 is offered: AF_INET6 sockets with their
// 28-byte records, IPV6_V6ONLY, getaddrinfo (every family, in the resolver's order),
// inet_pton and inet_ntop.
// Stream sockets may bind a port whose old connections still wait in TIME_WAIT (as
// WinSock allows); a port with a live listener stays taken.
//
// This header includes no POSIX header. Several of its names are also POSIX macros
// (AF_INET, SOL_SOCKET, htons, ...); the header saves and restores them around its
// declarations, so a file that includes POSIX socket headers as well sees the POSIX meaning
// of those macros and should keep its win32:: calls to names that are not macros.
//
// FD_ZERO, FD_SET, FD_CLR and FD_ISSET are macros, as in WinSock, used without win32::.
// glibc defines its own macros of these names from <stdlib.h> on (for its bit-mask fd_set);
// this header replaces them for good, so a file that includes it cannot use POSIX's fd_set.
#pragma once

#include "platform/Types.h"

#include <cstdlib>  // on glibc this defines the POSIX FD_* macros, replaced here
#undef FD_SETSIZE
#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET

#pragma push_macro("AF_UNSPEC")
#pragma push_macro("AF_INET")
#pragma push_macro("PF_INET")
#pragma push_macro("AF_INET6")
#pragma push_macro("PF_INET6")
#pragma push_macro("IPPROTO_IPV6")
#pragma push_macro("IPV6_V6ONLY")
#pragma push_macro("AI_PASSIVE")
#pragma push_macro("AI_CANONNAME")
#pragma push_macro("AI_NUMERICHOST")
#pragma push_macro("INET_ADDRSTRLEN")
#pragma push_macro("INET6_ADDRSTRLEN")
#pragma push_macro("SOCK_STREAM")
#pragma push_macro("SOCK_DGRAM")
#pragma push_macro("IPPROTO_IP")
#pragma push_macro("IPPROTO_TCP")
#pragma push_macro("IPPROTO_UDP")
#pragma push_macro("SOL_SOCKET")
#pragma push_macro("SO_REUSEADDR")
#pragma push_macro("SO_KEEPALIVE")
#pragma push_macro("SO_LINGER")
#pragma push_macro("SO_SNDBUF")
#pragma push_macro("SO_RCVBUF")
#pragma push_macro("SO_SNDTIMEO")
#pragma push_macro("SO_ERROR")
#pragma push_macro("SO_TYPE")
#pragma push_macro("TCP_NODELAY")
#pragma push_macro("MSG_OOB")
#pragma push_macro("MSG_PEEK")
#pragma push_macro("MSG_DONTROUTE")
#pragma push_macro("SOMAXCONN")
#pragma push_macro("INADDR_ANY")
#pragma push_macro("INADDR_LOOPBACK")
#pragma push_macro("INADDR_BROADCAST")
#pragma push_macro("INADDR_NONE")
#pragma push_macro("htons")
#pragma push_macro("ntohs")
#pragma push_macro("htonl")
#pragma push_macro("ntohl")
#undef AF_UNSPEC
#undef AF_INET
#undef PF_INET
#undef AF_INET6
#undef PF_INET6
#undef IPPROTO_IPV6
#undef IPV6_V6ONLY
#undef AI_PASSIVE
#undef AI_CANONNAME
#undef AI_NUMERICHOST
#undef INET_ADDRSTRLEN
#undef INET6_ADDRSTRLEN
#undef SOCK_STREAM
#undef SOCK_DGRAM
#undef IPPROTO_IP
#undef IPPROTO_TCP
#undef IPPROTO_UDP
#undef SOL_SOCKET
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_LINGER
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_SNDTIMEO
#undef SO_ERROR
#undef SO_TYPE
#undef TCP_NODELAY
#undef MSG_OOB
#undef MSG_PEEK
#undef MSG_DONTROUTE
#undef SOMAXCONN
#undef INADDR_ANY
#undef INADDR_LOOPBACK
#undef INADDR_BROADCAST
#undef INADDR_NONE
#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace win32 {

using u_char = unsigned char;
using u_short = std::uint16_t;
using u_int = unsigned int;
using u_long = std::uint32_t;  // 32 bits, as in WinSock

using SOCKET = UINT_PTR;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

constexpr int AF_UNSPEC = 0;
constexpr int AF_INET = 2;
constexpr int PF_INET = AF_INET;
constexpr int AF_INET6 = 23;
constexpr int PF_INET6 = AF_INET6;
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;
constexpr int IPPROTO_IPV6 = 41;

constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_LINGER = 0x0080;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
// A DWORD of milliseconds (0: no limit); a blocking send that waits longer fails with
// WSAETIMEDOUT, one that moved some bytes returns their count. As on Linux, it bounds a
// connect too, which then fails with WSAETIMEDOUT.
constexpr int SO_SNDTIMEO = 0x1005;
constexpr int SO_ERROR = 0x1007;  // getsockopt only
constexpr int SO_TYPE = 0x1008;  // getsockopt only
constexpr int TCP_NODELAY = 0x0001;
constexpr int IPV6_V6ONLY = 27;  // level IPPROTO_IPV6; on by default, as in WinSock

constexpr int MSG_OOB = 0x1;
constexpr int MSG_PEEK = 0x2;
constexpr int MSG_DONTROUTE = 0x4;

constexpr int SOMAXCONN = 5;

// shutdown directions.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr u_long INADDR_ANY = 0x00000000;
constexpr u_long INADDR_LOOPBACK = 0x7F000001;  // host order
constexpr u_long INADDR_BROADCAST = 0xFFFFFFFF;
constexpr u_long INADDR_NONE = 0xFFFFFFFF;

// Error codes reported by WSAGetLastError (and returned by WSAStartup).
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

struct in_addr {
    u_long s_addr;  // network order
};

struct sockaddr {
    u_short sa_family;
    char sa_data[14];
};

struct sockaddr_in {
    SHORT sin_family;
    u_short sin_port;  // network order
    in_addr sin_addr;
    char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr) == 16);

struct in6_addr {
    union {
        u_char Byte[16];
        u_short Word[8];
    } u;
};

struct sockaddr_in6 {
    SHORT sin6_family;
    u_short sin6_port;  // network order
    u_long sin6_flowinfo;
    in6_addr sin6_addr;
    u_long sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);

// Room for a record of either family.
struct sockaddr_storage {
    SHORT ss_family;
    char ss_pad1[6];
    std::int64_t ss_align;
    char ss_pad2[112];
};
static_assert(sizeof(sockaddr_storage) == 128);

constexpr int INET_ADDRSTRLEN = 22;
constexpr int INET6_ADDRSTRLEN = 65;

// getaddrinfo's flags.
constexpr int AI_PASSIVE = 0x01;
constexpr int AI_CANONNAME = 0x02;
constexpr int AI_NUMERICHOST = 0x04;

// One address of a getaddrinfo result, in WinSock's field order.
struct addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    std::size_t ai_addrlen;
    char* ai_canonname;
    sockaddr* ai_addr;
    addrinfo* ai_next;
};

struct linger {
    u_short l_onoff;
    u_short l_linger;  // seconds
};
static_assert(sizeof(linger) == 4);

struct timeval {
    LONG tv_sec;
    LONG tv_usec;
};

// A set of SOCKETs (not descriptor bits), so descriptor numbers have no limit. The FD_*
// macros at the end of this header call these helpers.
constexpr u_int FD_SETSIZE = 64;
struct fd_set {
    u_int fd_count;
    SOCKET fd_array[FD_SETSIZE];
};

inline void FdZero(fd_set* set)
{
    set->fd_count = 0;
}

inline int FdIsSet(SOCKET s, const fd_set* set)
{
    for (u_int i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) {
            return 1;
        }
    }
    return 0;
}

inline void FdSet(SOCKET s, fd_set* set)
{
    if (!FdIsSet(s, set) && set->fd_count < FD_SETSIZE) {
        set->fd_array[set->fd_count++] = s;
    }
}

inline void FdClr(SOCKET s, fd_set* set)
{
    for (u_int i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == s) {
            for (u_int j = i + 1; j < set->fd_count; ++j) {
                set->fd_array[j - 1] = set->fd_array[j];
            }
            --set->fd_count;
            return;
        }
    }
}

struct hostent {
    char* h_name;
    char** h_aliases;
    SHORT h_addrtype;
    SHORT h_length;
    char** h_addr_list;  // null-terminated; each entry points to h_length bytes
};

struct servent {
    char* s_name;
    char** s_aliases;
    SHORT s_port;  // network order
    char* s_proto;
};

constexpr int WSADESCRIPTION_LEN = 256;
constexpr int WSASYS_STATUS_LEN = 128;
struct WSADATA {
    WORD wVersion;  // granted: low byte major, high byte minor
    WORD wHighVersion;  // highest this layer offers
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    USHORT iMaxSockets;
    USHORT iMaxUdpDg;
    char* lpVendorInfo;
};
using LPWSADATA = WSADATA*;

// Byte order. The layer runs on little-endian machines only.
constexpr u_short htons(u_short v)
{
    return static_cast<u_short>((v >> 8) | (v << 8));
}
constexpr u_short ntohs(u_short v)
{
    return htons(v);
}
constexpr u_long htonl(u_long v)
{
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
constexpr u_long ntohl(u_long v)
{
    return htonl(v);
}

// Start-up: grants version 1.1 (or the version asked for when it is lower); returns 0 or
// an error code. Every WSAStartup needs its WSACleanup; socket() fails with
// WSANOTINITIALISED while no start-up is in effect.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// Test control: from now on WSAStartup fails with `error` (0: succeeds again) and, when it
// succeeds, grants `grantedVersion` (0: the usual grant).
void WSASetStartupBehaviourForTesting(int error, WORD grantedVersion);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int bind(SOCKET s, const sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);
int connect(SOCKET s, const sockaddr* name, int nameLength);
int send(SOCKET s, const char* buffer, int length, int flags);  // never raises SIGPIPE
int recv(SOCKET s, char* buffer, int length, int flags);
// Ends one or both directions of a connected stream socket; the SOCKET stays open.
int shutdown(SOCKET s, int how);
int select(int ignored, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const timeval* timeout);
int setsockopt(SOCKET s, int level, int name, const char* value, int valueLength);
int getsockopt(SOCKET s, int level, int name, char* value, int* valueLength);
int getsockname(SOCKET s, sockaddr* name, int* nameLength);
int getpeername(SOCKET s, sockaddr* name, int* nameLength);

u_long inet_addr(const char* text);
char* inet_ntoa(in_addr address);  // the calling thread's buffer
hostent* gethostbyname(const char* name);  // IPv4 only, as in WinSock 1.1
hostent* gethostbyaddr(const char* address, int length, int type);
servent* getservbyname(const char* name, const char* protocol);

// Every address of `node` for the families `hints` allows (AF_UNSPEC: IPv6 and IPv4), in
// the order the system's resolver gives (so /etc/gai.conf applies). A numeric node is not
// looked up. 0 and *result (free it with freeaddrinfo), or a WinSock error code
// (WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_DATA, WSAEAFNOSUPPORT, ...), also set as the
// last error.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void freeaddrinfo(addrinfo* result);
// Text to address for AF_INET (dotted, four parts) or AF_INET6: 1, 0 for text that is not
// such an address, -1 for another family (WSAEAFNOSUPPORT).
int inet_pton(int family, const char* text, void* address);
// Address to text into `buffer`; `buffer`, or null when it is too small or the family is
// unknown.
const char* inet_ntop(int family, const void* address, char* buffer, std::size_t size);

}  // namespace win32

#pragma pop_macro("AF_UNSPEC")
#pragma pop_macro("AF_INET")
#pragma pop_macro("PF_INET")
#pragma pop_macro("AF_INET6")
#pragma pop_macro("PF_INET6")
#pragma pop_macro("IPPROTO_IPV6")
#pragma pop_macro("IPV6_V6ONLY")
#pragma pop_macro("AI_PASSIVE")
#pragma pop_macro("AI_CANONNAME")
#pragma pop_macro("AI_NUMERICHOST")
#pragma pop_macro("INET_ADDRSTRLEN")
#pragma pop_macro("INET6_ADDRSTRLEN")
#pragma pop_macro("SOCK_STREAM")
#pragma pop_macro("SOCK_DGRAM")
#pragma pop_macro("IPPROTO_IP")
#pragma pop_macro("IPPROTO_TCP")
#pragma pop_macro("IPPROTO_UDP")
#pragma pop_macro("SOL_SOCKET")
#pragma pop_macro("SO_REUSEADDR")
#pragma pop_macro("SO_KEEPALIVE")
#pragma pop_macro("SO_LINGER")
#pragma pop_macro("SO_SNDBUF")
#pragma pop_macro("SO_RCVBUF")
#pragma pop_macro("SO_SNDTIMEO")
#pragma pop_macro("SO_ERROR")
#pragma pop_macro("SO_TYPE")
#pragma pop_macro("TCP_NODELAY")
#pragma pop_macro("MSG_OOB")
#pragma pop_macro("MSG_PEEK")
#pragma pop_macro("MSG_DONTROUTE")
#pragma pop_macro("SOMAXCONN")
#pragma pop_macro("INADDR_ANY")
#pragma pop_macro("INADDR_LOOPBACK")
#pragma pop_macro("INADDR_BROADCAST")
#pragma pop_macro("INADDR_NONE")
#pragma pop_macro("htons")
#pragma pop_macro("ntohs")
#pragma pop_macro("htonl")
#pragma pop_macro("ntohl")

#define FD_ZERO(set) (::win32::FdZero(set))
#define FD_SET(s, set) (::win32::FdSet((s), (set)))
#define FD_CLR(s, set) (::win32::FdClr((s), (set)))
#define FD_ISSET(s, set) (::win32::FdIsSet((s), (set)))
