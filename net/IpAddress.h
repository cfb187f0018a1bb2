// IpAddress: an IPv4 or IPv6 address as the network layer and the proxy pass it around,
// with the conversions to and from text and socket records. IPv6 text is written without
// brackets ("::1"); WithPort adds them ("[::1]:8080"), as URLs and Host lines write them.
#pragma once

#include <string>

#include "platform/Win32.h"

class IpAddress {
public:
    int family = win32::AF_INET;  // AF_INET or AF_INET6
    unsigned char bytes[16] = {};  // network order; IPv4 uses the first four

    static IpAddress V4(win32::u_long networkOrder);
    static IpAddress V6(const win32::in6_addr& address);

    // A literal without brackets: a dotted IPv4 address of exactly four decimal parts
    // (no leading zeros), or an IPv6 address. 1 with *this set; 0 for any other text.
    int Parse(const char* text);
    // The address and port (host order) of a socket record of either family; 0 for a
    // record of another family or too short.
    int FromRecord(const win32::sockaddr* record, int length, int* port = nullptr);
    // The socket record for this address and port (host order); returns its length.
    int ToRecord(int port, win32::sockaddr_storage& record) const;

    win32::u_long V4Address() const;  // network order; IPv4 only
    win32::in6_addr V6Address() const;  // IPv6 only
    int IsV6() const { return family == win32::AF_INET6 ? 1 : 0; }
    // 0.0.0.0 or ::, "every address" to a listener and this machine to a connect.
    int IsUnspecified() const;
    // 127.0.0.0/8 or ::1.
    int IsLoopback() const;
    // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it stands for;
    // any other address unchanged.
    IpAddress Unmapped() const;

    std::string Text() const;  // 127.0.0.1, ::1
    std::string WithPort(int port) const;  // 127.0.0.1:8080, [::1]:8080
    // "IPv4" or "IPv6".
    const char* FamilyName() const { return IsV6() != 0 ? "IPv6" : "IPv4"; }

    bool operator==(const IpAddress& other) const = default;
};

// host:port as URLs and Host lines write them: a host with a colon (an IPv6
// address) in brackets.
std::string HostWithPort(const char* host, int port);
