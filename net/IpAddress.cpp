#include "net/IpAddress.h"

#include <cstring>

namespace {

constexpr int V4Length = 4;
constexpr int V6Length = 16;
constexpr unsigned char MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

IpAddress IpAddress::V4(win32::u_long networkOrder)
{
    IpAddress a;
    std::memcpy(a.bytes, &networkOrder, V4Length);
    return a;
}

IpAddress IpAddress::V6(const win32::in6_addr& address)
{
    IpAddress a;
    a.family = win32::AF_INET6;
    std::memcpy(a.bytes, address.u.Byte, V6Length);
    return a;
}

int IpAddress::Parse(const char* text)
{
    IpAddress parsed;
    if (text != nullptr && win32::inet_pton(win32::AF_INET, text, parsed.bytes) == 1) {
        *this = parsed;
        return 1;
    }
    parsed.family = win32::AF_INET6;
    if (text != nullptr && win32::inet_pton(win32::AF_INET6, text, parsed.bytes) == 1) {
        *this = parsed;
        return 1;
    }
    return 0;
}

int IpAddress::FromRecord(const win32::sockaddr* record, int length, int* port)
{
    if (record == nullptr || length < static_cast<int>(sizeof(win32::sockaddr_in))) {
        return 0;
    }
    if (record->sa_family == win32::AF_INET) {
        win32::sockaddr_in in;
        std::memcpy(&in, record, sizeof in);
        *this = V4(in.sin_addr.s_addr);
        if (port != nullptr) {
            *port = win32::ntohs(in.sin_port);
        }
        return 1;
    }
    if (record->sa_family == win32::AF_INET6 && length >= static_cast<int>(sizeof(win32::sockaddr_in6))) {
        win32::sockaddr_in6 in;
        std::memcpy(&in, record, sizeof in);
        *this = V6(in.sin6_addr);
        if (port != nullptr) {
            *port = win32::ntohs(in.sin6_port);
        }
        return 1;
    }
    return 0;
}

int IpAddress::ToRecord(int port, win32::sockaddr_storage& record) const
{
    record = {};
    if (IsV6() != 0) {
        win32::sockaddr_in6 in{};
        in.sin6_family = win32::AF_INET6;
        in.sin6_port = win32::htons(static_cast<win32::u_short>(port));
        std::memcpy(in.sin6_addr.u.Byte, bytes, V6Length);
        std::memcpy(&record, &in, sizeof in);
        return static_cast<int>(sizeof in);
    }
    win32::sockaddr_in in{};
    in.sin_family = win32::AF_INET;
    in.sin_port = win32::htons(static_cast<win32::u_short>(port));
    in.sin_addr.s_addr = V4Address();
    std::memcpy(&record, &in, sizeof in);
    return static_cast<int>(sizeof in);
}

win32::u_long IpAddress::V4Address() const
{
    win32::u_long a;
    std::memcpy(&a, bytes, V4Length);
    return a;
}

win32::in6_addr IpAddress::V6Address() const
{
    win32::in6_addr a;
    std::memcpy(a.u.Byte, bytes, V6Length);
    return a;
}

int IpAddress::IsUnspecified() const
{
    static constexpr unsigned char Zero[V6Length] = {};
    return std::memcmp(bytes, Zero, IsV6() != 0 ? V6Length : V4Length) == 0 ? 1 : 0;
}

int IpAddress::IsLoopback() const
{
    if (IsV6() == 0) {
        return bytes[0] == 127 ? 1 : 0;
    }
    static constexpr unsigned char One[V6Length] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(bytes, One, V6Length) == 0 ? 1 : 0;
}

IpAddress IpAddress::Unmapped() const
{
    if (IsV6() == 0 || std::memcmp(bytes, MappedPrefix, sizeof MappedPrefix) != 0) {
        return *this;
    }
    IpAddress a;
    std::memcpy(a.bytes, bytes + sizeof MappedPrefix, V4Length);
    return a;
}

std::string IpAddress::Text() const
{
    char text[win32::INET6_ADDRSTRLEN] = "";
    win32::inet_ntop(family, bytes, text, sizeof text);
    return text;
}

std::string IpAddress::WithPort(int port) const
{
    return HostWithPort(Text().c_str(), port);
}

std::string HostWithPort(const char* host, int port)
{
    // Appended piece by piece: text put in front of a temporary string makes
    // GCC 12 warn falsely at -O3.
    std::string text;
    if (std::strchr(host, ':') != nullptr) {
        text += "[";
        text += host;
        text += "]";
    } else {
        text = host;
    }
    text += ":";
    text += std::to_string(port);
    return text;
}
