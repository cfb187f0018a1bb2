#include "proxy/ListenEndpoint.h"

#include "platform/Win32.h"

namespace {

// Only an address of this machine can be bound.
int IsLocalAddress(const IpAddress& address)
{
    if (address.IsLoopback() != 0) {
        return 1;
    }
    const win32::SOCKET probe = win32::socket(address.family, win32::SOCK_STREAM, 0);
    if (probe == win32::INVALID_SOCKET) {
        return 0;
    }
    win32::sockaddr_storage local;
    const int length = address.ToRecord(0, local);
    const int bound = win32::bind(probe, reinterpret_cast<const win32::sockaddr*>(&local), length);
    win32::closesocket(probe);
    return bound == 0 ? 1 : 0;
}

}  // namespace

int ListenEndpoint::Reaches(const IpAddress& target, int targetPort) const
{
    if (port == 0 || targetPort != port) {
        return 0;
    }
    const IpAddress to = target.Unmapped();
    for (const IpAddress& listened : addresses) {
        if (listened.family != to.family) {
            continue;
        }
        // A connect to 0.0.0.0 or :: goes to this machine.
        if (to == listened || to.IsUnspecified() != 0) {
            return 1;
        }
        if (listened.IsUnspecified() != 0 && IsLocalAddress(to) != 0) {
            return 1;
        }
    }
    return 0;
}

std::string ListenEndpoint::Text() const
{
    std::string text;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == addresses.size() ? " and " : ", ") + addresses[i].WithPort(port);
    }
    return text;
}
