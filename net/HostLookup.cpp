#include "net/HostLookup.h"

#include <algorithm>

namespace {

void AddOnce(std::vector<IpAddress>& addresses, const IpAddress& address)
{
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
        addresses.push_back(address);
    }
}

}  // namespace

int LookUpHost(const char* host, std::vector<IpAddress>& addresses, int* error)
{
    addresses.clear();
    *error = 0;
    const win32::u_long dotted = win32::inet_addr(host);
    if (dotted != win32::INADDR_NONE) {
        addresses.push_back(IpAddress::V4(dotted));
        return 1;
    }
    IpAddress literal;
    literal.family = win32::AF_INET6;
    if (win32::inet_pton(win32::AF_INET6, host, literal.bytes) == 1) {
        addresses.push_back(literal.Unmapped());
        return 1;
    }
    win32::addrinfo hints{};
    hints.ai_family = win32::AF_UNSPEC;
    hints.ai_socktype = win32::SOCK_STREAM;
    win32::addrinfo* list = nullptr;
    *error = win32::getaddrinfo(host, nullptr, &hints, &list);
    if (*error != 0) {
        return 0;
    }
    for (const win32::addrinfo* a = list; a != nullptr; a = a->ai_next) {
        IpAddress address;
        if (address.FromRecord(a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            AddOnce(addresses, address.Unmapped());
        }
    }
    win32::freeaddrinfo(list);
    if (addresses.empty()) {
        *error = win32::WSANO_DATA;
        return 0;
    }
    return 1;
}

std::string FamiliesText(const std::vector<IpAddress>& addresses)
{
    std::string text;
    int seen[2] = {};
    for (const IpAddress& a : addresses) {
        int& mark = seen[a.IsV6()];
        if (mark == 0) {
            mark = 1;
            text += (text.empty() ? "" : " or ") + std::string(a.FamilyName());
        }
    }
    return text;
}
