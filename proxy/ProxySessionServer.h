// ProxySessionServer: the concrete server. Every accepted browser connection
// becomes a ProxySession while the service switch is on; with the switch off
// the connection is closed at once. At the host's session limit a connection
// gets a session that only answers 503.
#pragma once

#include "proxy/ProxyServer.h"

class ProxySessionServer : public ProxyServer {
public:
    // Sessions at once that only answer 503 at the session limit: each lasts
    // a moment, and beyond this many a connection at the limit is closed at
    // once, so that a flood cannot raise the thread count much past it.
    static constexpr int RefusalLimit = 64;

    ProxySessionServer() = default;
    // Ends the accept threads before the ProxyServer part is torn down, so
    // no thread calls OnAccept on a half-destroyed object.
    ~ProxySessionServer() override;

    int OnAccept(TcpSocket* client) override;
};
