#include "proxy/ProxySessionServer.h"

#include <memory>

#include "proxy/ProxyHost.h"
#include "proxy/ProxySession.h"

ProxySessionServer::~ProxySessionServer()
{
    // The base destructor repeats these steps; here they only come early.
    StopAccepting();
}

int ProxySessionServer::OnAccept(TcpSocket* client)
{
    std::unique_ptr<TcpSocket> accepted(client);
    if (GetProxyHost()->GetServiceSwitch().Get() == 1) {
        sessions.Add(new ProxySession(accepted.release(), endpoint));
    }
    // With the service switch off the connection is closed here, unserved.
    return 1;
}
