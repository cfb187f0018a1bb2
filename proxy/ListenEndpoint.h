// ListenEndpoint: where the proxy's server listens. A request whose origin
// is this endpoint would make the proxy forward to itself without end, each
// round taking a session, two threads and two descriptors; the session asks
// Reaches before it connects.
#pragma once

#include "platform/Win32.h"

class ListenEndpoint {
public:
    // The listening address (network order; INADDR_ANY for every local
    // address) and port (host order; 0 while not listening).
    win32::u_long address = 0;
    int port = 0;

    // 1 when a connection to address:port (network order, host order)
    // would arrive at this listener.
    int Reaches(win32::u_long target, int targetPort) const;
};
