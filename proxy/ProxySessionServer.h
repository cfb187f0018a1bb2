// ProxySessionServer: the concrete server. Every accepted browser connection
// becomes a ProxySession while the service switch is on; with the switch off
// the connection is closed at once.
#pragma once

#include "proxy/ProxyServer.h"

class ProxySessionServer : public ProxyServer {
public:
    ProxySessionServer() = default;
    // Ends the accept threads before the ProxyServer part is torn down, so
    // no thread calls OnAccept on a half-destroyed object.
    ~ProxySessionServer() override;

    int OnAccept(TcpSocket* client) override;
};
