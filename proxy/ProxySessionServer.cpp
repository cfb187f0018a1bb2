#include "proxy/ProxySessionServer.h"

#include <memory>

#include "proxy/ErrorAnswer.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxySession.h"
#include "proxy/SessionLog.h"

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
    if (session->handle == nullptr) {
        // No thread for it (memory or threads ran out): told here, and the
        // connection closes when the session is reaped right after.
        SendOutOfMemoryAnswer(*session->client);
        WriteSwitchedLine(NormalLog, "No thread could be started: answered 503 Service Unavailable.", session->number,
                          0);
    }
    sessions.MakeRoomForOne();
    sessions.Add(session.release());
    return 1;
}
