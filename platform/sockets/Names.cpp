// Address conversion and name and service look-ups. Results live in storage of the calling
// thread, as in WinSock: one host record and one service record per thread, each
// overwritten by that thread's next call of the same kind.
#include "platform/kernel/ThreadReuse.h"
#include "platform/sockets/Internal.h"

#include <cstring>

namespace win32 {

namespace {

constexpr int MaxAddresses = 32;

struct HostResult {
    hostent host;
    char name[NI_MAXHOST];
    char* aliases[1];
    char* addressList[MaxAddresses + 1];
    in_addr addresses[MaxAddresses];
};

struct ServiceResult {
    servent service;
    char name[256];
    char protocol[64];
    char* aliases[1];
};

constinit thread_local HostResult tHost{};
constinit thread_local ServiceResult tService{};
constinit thread_local char tDotted[INET_ADDRSTRLEN]{};

// A thread that goes on to run another routine starts it without the
// answers of the last one, as a new thread would.
void ResetResults()
{
    tHost = HostResult{};
    tService = ServiceResult{};
    std::memset(tDotted, 0, sizeof(tDotted));
}

void ResetResultsAfterThisThreadUse()
{
    static const bool registered = (kernel::ResetAfterEachThreadUse(ResetResults), true);
    (void)registered;
}

void CopyText(char* to, std::size_t size, const char* text)
{
    std::size_t n = std::strlen(text);
    n = n < size ? n : size - 1;
    std::memcpy(to, text, n);
    to[n] = '\0';
}

int ErrorFromLookup(int result)
{
    switch (result) {
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
        return WSANO_DATA;
    case EAI_MEMORY:
        return WSAENOBUFS;
    case EAI_SYSTEM:
        return sockets::ErrorFromErrno(errno);
    default:
        return WSANO_RECOVERY;
    }
}

hostent* NoHost(int error)
{
    WSASetLastError(error);
    return nullptr;
}

// Starts the thread's host record with `name` and no addresses.
HostResult& StartHost(const char* name)
{
    ResetResultsAfterThisThreadUse();
    HostResult& r = tHost;
    CopyText(r.name, sizeof(r.name), name);
    r.aliases[0] = nullptr;
    r.addressList[0] = nullptr;
    r.host = {r.name, r.aliases, static_cast<SHORT>(ws::afInet), static_cast<SHORT>(sizeof(in_addr)), r.addressList};
    return r;
}

void AddAddress(HostResult& r, u_long address)
{
    int n = 0;
    while (r.addressList[n] != nullptr) {
        if (r.addresses[n].s_addr == address) {
            return;
        }
        ++n;
    }
    if (n < MaxAddresses) {
        r.addresses[n].s_addr = address;
        r.addressList[n] = reinterpret_cast<char*>(&r.addresses[n]);
        r.addressList[n + 1] = nullptr;
    }
}

}  // namespace

u_long inet_addr(const char* text)
{
    ::in_addr address{};
    if (text == nullptr || ::inet_aton(text, &address) == 0) {
        return ws::inaddrNone;
    }
    return address.s_addr;
}

char* inet_ntoa(in_addr address)
{
    ::in_addr kernel{};
    kernel.s_addr = address.s_addr;
    ResetResultsAfterThisThreadUse();
    if (::inet_ntop(AF_INET, &kernel, tDotted, sizeof(tDotted)) == nullptr) {
        return nullptr;
    }
    return tDotted;
}

hostent* gethostbyname(const char* name)
{
    if (name == nullptr) {
        return NoHost(WSAEFAULT);
    }
    ::addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    ::addrinfo* list = nullptr;
    int result = ::getaddrinfo(name, nullptr, &hints, &list);
    if (result != 0) {
        return NoHost(ErrorFromLookup(result));
    }
    HostResult& r = StartHost(list->ai_canonname != nullptr ? list->ai_canonname : name);
    for (::addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(::sockaddr_in)) {
            ::sockaddr_in in;
            std::memcpy(&in, a->ai_addr, sizeof(in));
            AddAddress(r, in.sin_addr.s_addr);
        }
    }
    ::freeaddrinfo(list);
    if (r.addressList[0] == nullptr) {
        return NoHost(WSANO_DATA);
    }
    return &r.host;
}

hostent* gethostbyaddr(const char* address, int length, int type)
{
    if (address == nullptr || length < static_cast<int>(sizeof(in_addr))) {
        return NoHost(WSAEFAULT);
    }
    if (type != ws::afInet) {
        return NoHost(WSAEAFNOSUPPORT);
    }
    ::sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr.s_addr, address, sizeof(in.sin_addr.s_addr));
    char name[NI_MAXHOST];
    int result =
        ::getnameinfo(reinterpret_cast<::sockaddr*>(&in), sizeof(in), name, sizeof(name), nullptr, 0, NI_NAMEREQD);
    if (result != 0) {
        return NoHost(ErrorFromLookup(result));
    }
    HostResult& r = StartHost(name);
    AddAddress(r, in.sin_addr.s_addr);
    return &r.host;
}

servent* getservbyname(const char* name, const char* protocol)
{
    if (name == nullptr) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    ::servent entry{};
    ::servent* found = nullptr;
    char buffer[1024];
    if (::getservbyname_r(name, protocol, &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) {
        WSASetLastError(WSANO_DATA);
        return nullptr;
    }
    ResetResultsAfterThisThreadUse();
    ServiceResult& r = tService;
    CopyText(r.name, sizeof(r.name), found->s_name);
    CopyText(r.protocol, sizeof(r.protocol), found->s_proto != nullptr ? found->s_proto : "");
    r.aliases[0] = nullptr;
    r.service = {r.name, r.aliases, static_cast<SHORT>(found->s_port), r.protocol};
    return &r.service;
}

}  // namespace win32
