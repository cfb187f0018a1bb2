// ListenEndpoint: where the proxy's server listens, every address of it. A
// request whose origin is this endpoint would make the proxy forward to
// itself without end, each round taking a session, two threads and two
// descriptors; the session asks Reaches before it connects to an address.
#pragma once

#include <string>
#include <vector>

#include "net/IpAddress.h"

class ListenEndpoint {
public:
    // The listening addresses (0.0.0.0 or :: for every local address of the
    // family) and their one port (host order; 0 while not listening).
    std::vector<IpAddress> addresses;
    int port = 0;

    // 1 when a connection to target:targetPort (host order) would arrive at
    // one of these listeners. An IPv4-mapped IPv6 target counts as the IPv4
    // address it stands for.
    int Reaches(const IpAddress& target, int targetPort) const;
    // Every address with the port, for people: "127.0.0.1:8080 and
    // [::1]:8080".
    std::string Text() const;
};
