// The service side of a TcpSocket: protocol name ("tcp"), service name and port.
#pragma once

#include "foundation/TextString.h"
#include "platform/Win32.h"

class SocketService {
public:
    TextString protocolName{"tcp"};
    TextString serviceName;  // only ever replaced by LookUp
    win32::u_short port = 0;  // network order

    SocketService() = default;
    SocketService(const SocketService&) = delete;
    SocketService& operator=(const SocketService&) = delete;

    // Stores the port (converted to network order unless networkOrder is non-zero);
    // 1 when the service look-up found an entry, else 0.
    int SetPort(int portNumber, int networkOrder);
    // Looks serviceName up for protocolName; on a hit serviceName becomes the entry's
    // official name and the result is 1. An empty serviceName finds nothing and is not
    // looked up.
    int LookUp();
};
