// Address conversion and name and service look-ups. The WinSock 1.1 results live in storage
// of the calling thread, as in WinSock: one host record and one service record per thread,
// each overwritten by that thread's next call of the same kind. getaddrinfo's lists belong
// to the caller until freeaddrinfo.
#include "platform/kernel/ThreadReuse.h"
#include "platform/sockets/Internal.h"

#include <cstring>
#include <new>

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
    case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
        return WSAESOCKTNOSUPPORT;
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

// One entry of a getaddrinfo list with its record; the first entry also owns the
// canonical name.
struct AddressEntry {
    addrinfo info;
    sockaddr_storage record;
};

void FreeEntries(addrinfo* list)
{
    while (list != nullptr) {
        addrinfo* next = list->ai_next;
        delete[] list->ai_canonname;
        delete reinterpret_cast<AddressEntry*>(list);
        list = next;
    }
}

// The caller's hints in the kernel's terms; 0 or a WinSock error.
int KernelHints(const addrinfo* hints, ::addrinfo& out)
{
    out = {};
    if (hints == nullptr) {
        return 0;
    }
    if ((hints->ai_flags & ~(ws::aiPassive | ws::aiCanonName | ws::aiNumericHost)) != 0) {
        return WSAEINVAL;
    }
    out.ai_flags = ((hints->ai_flags & ws::aiPassive) ? AI_PASSIVE : 0) |
        ((hints->ai_flags & ws::aiCanonName) ? AI_CANONNAME : 0) |
        ((hints->ai_flags & ws::aiNumericHost) ? AI_NUMERICHOST : 0);
    if (hints->ai_family == ws::afUnspec) {
        out.ai_family = AF_UNSPEC;
    } else if ((out.ai_family = sockets::KernelFamily(hints->ai_family)) < 0) {
        return WSAEAFNOSUPPORT;
    }
    if (hints->ai_socktype == ws::sockStream) {
        out.ai_socktype = SOCK_STREAM;
    } else if (hints->ai_socktype == ws::sockDgram) {
        out.ai_socktype = SOCK_DGRAM;
    } else if (hints->ai_socktype != 0) {
        return WSAESOCKTNOSUPPORT;
    }
    out.ai_protocol = hints->ai_protocol;
    return 0;
}

// One kernel entry as WinSock's; null when out of memory. Entries of families the layer
// does not offer are left out by the caller.
addrinfo* CopyEntry(const ::addrinfo& from)
{
    AddressEntry* entry = new (std::nothrow) AddressEntry{};
    if (entry == nullptr) {
        return nullptr;
    }
    sockets::KernelAddress kernel;
    std::memcpy(&kernel.storage, from.ai_addr, from.ai_addrlen);
    int length = static_cast<int>(sizeof(entry->record));
    sockets::FromKernel(kernel, reinterpret_cast<sockaddr*>(&entry->record), &length);
    addrinfo& info = entry->info;
    info.ai_family = from.ai_family == AF_INET6 ? ws::afInet6 : ws::afInet;
    info.ai_socktype = from.ai_socktype == SOCK_DGRAM ? ws::sockDgram
        : from.ai_socktype == SOCK_STREAM             ? ws::sockStream
                                                      : 0;
    info.ai_protocol = from.ai_protocol;
    info.ai_addrlen = static_cast<std::size_t>(length);
    info.ai_addr = reinterpret_cast<sockaddr*>(&entry->record);
    return &info;
}

}  // namespace

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    if (result == nullptr) {
        WSASetLastError(WSAEFAULT);
        return WSAEFAULT;
    }
    *result = nullptr;
    ::addrinfo kernelHints;
    int error = KernelHints(hints, kernelHints);
    ::addrinfo* list = nullptr;
    if (error == 0) {
        const int looked = ::getaddrinfo(node, service, &kernelHints, &list);
        error = looked != 0 ? ErrorFromLookup(looked) : 0;
    }
    addrinfo* first = nullptr;
    addrinfo** tail = &first;
    for (::addrinfo* a = list; error == 0 && a != nullptr; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(::sockaddr_storage)) {
            continue;
        }
        addrinfo* copy = CopyEntry(*a);
        if (copy == nullptr) {
            error = WSAENOBUFS;
            break;
        }
        *tail = copy;
        tail = &copy->ai_next;
    }
    if (error == 0 && first == nullptr) {
        error = WSANO_DATA;
    }
    if (error == 0 && list->ai_canonname != nullptr) {
        const std::size_t size = std::strlen(list->ai_canonname) + 1;
        first->ai_canonname = new (std::nothrow) char[size];
        if (first->ai_canonname == nullptr) {
            error = WSAENOBUFS;
        } else {
            std::memcpy(first->ai_canonname, list->ai_canonname, size);
        }
    }
    if (list != nullptr) {
        ::freeaddrinfo(list);
    }
    if (error != 0) {
        FreeEntries(first);
        WSASetLastError(error);
        return error;
    }
    *result = first;
    return 0;
}

void freeaddrinfo(addrinfo* result)
{
    FreeEntries(result);
}

int inet_pton(int family, const char* text, void* address)
{
    const int kernelFamily = sockets::KernelFamily(family);
    if (kernelFamily < 0) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return -1;
    }
    if (text == nullptr || address == nullptr) {
        WSASetLastError(WSAEFAULT);
        return -1;
    }
    return ::inet_pton(kernelFamily, text, address) == 1 ? 1 : 0;
}

const char* inet_ntop(int family, const void* address, char* buffer, std::size_t size)
{
    const int kernelFamily = sockets::KernelFamily(family);
    if (kernelFamily < 0) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    if (address == nullptr || buffer == nullptr) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    if (::inet_ntop(kernelFamily, address, buffer, static_cast<socklen_t>(size)) == nullptr) {
        WSASetLastError(WSAEINVAL);
        return nullptr;
    }
    return buffer;
}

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
