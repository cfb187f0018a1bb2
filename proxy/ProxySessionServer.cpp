#include "proxy/ProxySessionServer.h"

#include <memory>

#include "proxy/ProxyHost.h"
#include "proxy/ProxySession.h"

namespace {

// Sessions at once that only answer 503: each lasts a moment, and beyond
// this many a connection at the limit is closed at once, so that a flood
// cannot raise the thread count much past the limit.
constexpr int RefusalLimit = 64;

}  // namespace

ProxySessionServer::~ProxySessionServer()
{
    // The base destructor repeats these steps; here they only come early.
    StopAccepting();
}

int ProxySessionServer::OnAccept(TcpSocket* client)
{
    // Owned here until a session holds it: a failed allocation, the switch
    // off or a flood beyond the limit closes the connection unserved.
    std::unique_ptr<TcpSocket> accepted(client);
    ProxyHost* host = GetProxyHost();
    if (host->GetServiceSwitch().Get() != 1) {
        return 1;
    }
    const int admission = Admit(host->GetSessionLimits().maxSessions, RefusalLimit);
    if (admission == AdmitNone) {
        return 1;
    }
    std::unique_ptr<ProxySession> session(
        new ProxySession(accepted.get(), endpoint, admission == AdmitRefusal ? 1 : 0));
    accepted.release();
    sessions.MakeRoomForOne();
    sessions.Add(session.release());
    return 1;
}
