// The peer of a TcpSocket: its host name, its address as dotted text, and the IPv4
// address itself, filled from a host name or a dotted address by SetHost; for a socket of
// the IPv6 family the address is in address6.
#pragma once

#include "foundation/TextString.h"
#include "platform/Win32.h"

class SocketAddress {
public:
    TextString hostName;
    TextString dottedAddress;
    win32::u_long address = win32::INADDR_NONE;  // network order
    win32::in6_addr address6{};

    SocketAddress() = default;
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;

    // 1 when the look-up succeeded, 0 otherwise. A dotted address is stored even when its
    // reverse look-up fails, so a connect can still follow; a host name that does not
    // resolve leaves address and dottedAddress as they were.
    int SetHost(const char* text);
};
