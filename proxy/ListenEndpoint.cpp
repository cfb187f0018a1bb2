#include "proxy/ListenEndpoint.h"

#include "platform/Win32.h"

namespace {

// Only an address of this machine can be bound.
int IsLocalAddress(win32::u_long address)
{
    if ((win32::ntohl(address) >> 24) == 127) {
        return 1;
    }
    const win32::SOCKET probe = win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0);
    if (probe == win32::INVALID_SOCKET) {
        return 0;
    }
    win32::sockaddr_in local{};
    local.sin_family = win32::AF_INET;
    local.sin_port = 0;
    local.sin_addr.s_addr = address;
    const int bound = win32::bind(probe, reinterpret_cast<const win32::sockaddr*>(&local), sizeof local);
    win32::closesocket(probe);
    return bound == 0 ? 1 : 0;
}

}  // namespace

int ListenEndpoint::Reaches(win32::u_long target, int targetPort) const
{
    if (port == 0 || targetPort != port) {
        return 0;
    }
    // A connect to 0.0.0.0 goes to this machine.
    if (target == address || target == win32::INADDR_ANY) {
        return 1;
    }
    return address == win32::INADDR_ANY ? IsLocalAddress(target) : 0;
}
