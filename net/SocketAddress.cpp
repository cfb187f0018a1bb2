#include "net/SocketAddress.h"

#include <cstring>

int SocketAddress::SetHost(const char* text)
{
    if (text == nullptr) {
        text = "";
    }
    win32::u_long a = win32::inet_addr(text);
    if (a == win32::INADDR_NONE) {
        // Not a dotted address (255.255.255.255 also lands here): a host name.
        hostName.Assign(text);
        win32::hostent* host = win32::gethostbyname(text);
        if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) {
            return 0;
        }
        std::memcpy(&address, host->h_addr_list[0], sizeof(address));
        dottedAddress.Assign(win32::inet_ntoa(win32::in_addr{address}));
        return 1;
    }
    address = a;
    dottedAddress.Assign(text);
    win32::hostent* host =
        win32::gethostbyaddr(reinterpret_cast<const char*>(&address), sizeof(address), win32::AF_INET);
    if (host == nullptr) {
        return 0;
    }
    hostName.Assign(host->h_name);
    return 1;
}
