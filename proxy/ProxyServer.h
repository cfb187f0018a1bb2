// ProxyServer: the listening side of the proxy. The object is both the
// accept thread (WorkerThread base) and the listening socket (TcpSocket
// base). For every accepted browser connection the accept hook decides what
// happens (ProxySessionServer creates a ProxySession); the server owns the
// sessions, deletes finished ones when the next connection arrives, and can
// delete all of them at once (ReapSessions(1)).
//
// Lock order: sessions lock -> a session's mutex -> that session's socket
// locks; sessions lock -> service switch lock and pool lock. `running` is
// read under its own lock and nests with nothing.
#pragma once

#include "foundation/Lockable.h"
#include "foundation/LockedInt.h"
#include "foundation/PtrArray.h"
#include "foundation/WorkerThread.h"
#include "net/TcpSocket.h"
#include "proxy/ListenEndpoint.h"

class ProxyServer : public WorkerThread, public TcpSocket {
public:
    ProxyServer();
    ~ProxyServer() override;
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // The start-up sequence: create the listening socket, bind it to
    // address:port (address in network order, INADDR_ANY for every local
    // address; port 0 lets the system choose), listen, start the accept
    // thread, then `listening` := 1. Returns `listening`: 1, or 0 when a step
    // failed (the accept thread is not started then).
    int StartListening(win32::u_long address, win32::u_short port);
    // The bound port in host order (0 before a successful bind).
    win32::u_short ListeningPort() const;

    int Init() override;
    int Exit() override;
    // The accept loop: accept, hand to OnAccept under the sessions lock,
    // reap finished sessions, until the listening socket is closed or
    // `running` says stop. A failed accept that leaves the socket open (out
    // of descriptors or memory, an aborted connection) is tried again after
    // a short wait.
    int Run() override;

    // Called on the accept thread with the sessions lock held; takes
    // ownership of client. Non-zero to go on accepting.
    virtual int OnAccept(TcpSocket* client) = 0;
    // Deletes every session whose thread has ended (every session when
    // force is non-zero) and removes it from `sessions`.
    virtual void ReapSessions(int force);

    // Number of sessions in the list, read under the sessions lock.
    int SessionCount();

    CriticalSectionLock sessionsLock;
    LockedInt running;
    PtrArray sessions;  // ProxySession*, in order of creation; owned
    int listening;
    // Where StartListening bound the socket; sessions refuse requests for it.
    ListenEndpoint endpoint;
};
