// WinSock start-up, clean-up and the per-thread error code.
#include "platform/kernel/ThreadReuse.h"
#include "platform/sockets/Internal.h"

#include <atomic>
#include <cstring>

namespace win32 {

namespace {

constexpr WORD HighestVersion = 0x0101;  // 1.1

constinit std::atomic<int> gStartCount{0};
constinit std::atomic<int> gForcedError{0};
constinit std::atomic<WORD> gForcedVersion{0};
constinit thread_local int tLastError = 0;

// Versions compare by major byte (low), then minor byte (high).
int VersionOrder(WORD v)
{
    return (LOBYTE(v) << 8) | HIBYTE(v);
}

void CopyText(char* to, std::size_t size, const char* text)
{
    std::strncpy(to, text, size - 1);
    to[size - 1] = '\0';
}

}  // namespace

int WSAStartup(WORD versionRequested, LPWSADATA data)
{
    int forced = gForcedError.load();
    if (forced != 0) {
        return forced;
    }
    if (data == nullptr) {
        return WSAEFAULT;
    }
    if (LOBYTE(versionRequested) == 0) {
        return WSAVERNOTSUPPORTED;
    }
    WORD granted = VersionOrder(versionRequested) < VersionOrder(HighestVersion) ? versionRequested : HighestVersion;
    WORD forcedVersion = gForcedVersion.load();
    if (forcedVersion != 0) {
        granted = forcedVersion;
    }
    std::memset(data, 0, sizeof(*data));
    data->wVersion = granted;
    data->wHighVersion = forcedVersion != 0 ? forcedVersion : HighestVersion;
    CopyText(data->szDescription, sizeof(data->szDescription), "WinSock 1.1 over Linux sockets");
    CopyText(data->szSystemStatus, sizeof(data->szSystemStatus), "Running");
    data->iMaxSockets = 32767;
    data->iMaxUdpDg = 65467;
    gStartCount.fetch_add(1);
    return 0;
}

int WSACleanup()
{
    int count = gStartCount.load();
    do {
        if (count <= 0) {
            WSASetLastError(WSANOTINITIALISED);
            return SOCKET_ERROR;
        }
    } while (!gStartCount.compare_exchange_weak(count, count - 1));
    return 0;
}

int WSAGetLastError()
{
    return tLastError;
}

void WSASetLastError(int error)
{
    // A thread that goes on to run another routine starts it with no error.
    static const bool registered = (kernel::ResetAfterEachThreadUse([] { tLastError = 0; }), true);
    (void)registered;
    tLastError = error;
}

void WSASetStartupBehaviourForTesting(int error, WORD grantedVersion)
{
    gForcedError.store(error);
    gForcedVersion.store(grantedVersion);
}

namespace sockets {

bool IsStarted()
{
    return gStartCount.load(std::memory_order_relaxed) > 0;
}

int ErrorFromErrno(int error)
{
    switch (error) {
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAENOTSOCK;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEINPROGRESS;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EHOSTUNREACH:
    case EHOSTDOWN:
        return WSAEHOSTUNREACH;
    default:
        return WSAEINVAL;
    }
}

}  // namespace sockets

}  // namespace win32
