// ProxyServer: the listening side of the proxy. The object is both the
// accept thread (WorkerThread base) and the listening socket (TcpSocket
// base) of its first address; every further address (the IPv6 loopback
// beside the IPv4 one, say) has a ListenerThread of its own, which hands its
// connections to the same hook. For every accepted browser connection the accept hook decides what
// happens (ProxySessionServer creates a ProxySession); the server owns the
// sessions, deletes finished ones when the next connection arrives, and can
// delete all of them at once (ReapSessions(1), and its destructor): every
// session's connections are closed first, so that all their threads end
// together, and then each is deleted. A failed allocation on an accept
// thread costs that connection, never the listener.
//
// Lock order: sessions lock -> a session's mutex -> that session's socket
// locks; sessions lock -> service switch lock and pool lock. `running` is
// read under its own lock and nests with nothing.
#pragma once

#include <memory>
#include <vector>

#include "foundation/Lockable.h"
#include "foundation/LockedInt.h"
#include "foundation/PtrArray.h"
#include "foundation/WorkerThread.h"
#include "net/TcpSocket.h"
#include "proxy/ListenEndpoint.h"

class ProxyServer;

// A further listening socket of a server, with its own accept thread.
class ListenerThread : public WorkerThread, public TcpSocket {
public:
    explicit ListenerThread(ProxyServer& owner) : server(owner) { }
    // Closes the socket, which ends the accept thread, and waits for it.
    ~ListenerThread() override;
    int Run() override;

private:
    ProxyServer& server;
};

class ProxyServer : public WorkerThread, public TcpSocket {
public:
    ProxyServer();
    ~ProxyServer() override;
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // The start-up sequence for each address (0.0.0.0 or :: for every local
    // address of the family): create the listening socket, bind it to
    // address:port (port 0 lets the system choose for the first address, and
    // the others take the same), listen; then start the accept threads and
    // `listening` := 1. The first address is the server's own socket and
    // must listen; a further one that cannot is left out. Returns
    // `listening`: 1, or 0 when the first address failed (nothing is started
    // then). errors, when given, gets the WinSock error of each address (0
    // for one that listens).
    int StartListening(const std::vector<IpAddress>& addresses, win32::u_short port,
                       std::vector<int>* errors = nullptr);
    // One IPv4 address (network order, INADDR_ANY for every local address).
    int StartListening(win32::u_long address, win32::u_short port);
    // The bound port in host order (0 before a successful bind).
    win32::u_short ListeningPort() const;

    int Init() override;
    int Exit() override;
    // The accept loop on the server's own socket (ServeListener).
    int Run() override;
    // An accept loop: accept on `listener`, hand to OnAccept under the
    // sessions lock, reap finished sessions, until that socket is closed or
    // `running` says stop. A failed accept that leaves the socket open (out
    // of descriptors or memory, an aborted connection) is tried again after
    // a short wait.
    int ServeListener(TcpSocket& listener);

    // Called on the accept thread with the sessions lock held; takes
    // ownership of client. Non-zero to go on accepting.
    virtual int OnAccept(TcpSocket* client) = 0;
    // Deletes every session whose thread has ended (every session when
    // force is non-zero) and removes it from `sessions`.
    virtual void ReapSessions(int force);

    // Number of sessions in the list, read under the sessions lock.
    int SessionCount();

    // How a new connection is taken at the session limit (sessions lock held).
    enum Admission { AdmitSession, AdmitRefusal, AdmitNone };
    // AdmitSession while fewer than maxSessions serve; at the limit a
    // session that answers 503 (AdmitRefusal), or, with refusalLimit of
    // those under way already, nothing (AdmitNone). Reaps finished sessions
    // before it counts.
    int Admit(int maxSessions, int refusalLimit);

    CriticalSectionLock sessionsLock;
    LockedInt running;
    PtrArray sessions;  // ProxySession*, in order of creation; owned
    int listening;
    // Where StartListening bound the sockets; sessions refuse requests for
    // them. Set before the accept threads start, then only read.
    ListenEndpoint endpoint;

protected:
    // Stops every accept loop: `running` := 0, every listening socket
    // closed, every accept thread waited for.
    void StopAccepting();
    // Deletes every session (sessions lock held): all are stopped first,
    // then each is deleted, which waits for its threads.
    void DeleteAllSessions();

private:
    // One accept on listener and its hand-over: 1 to go on, -1 to go on after
    // a pause (the accept failed but the listener is open), 0 to stop.
    int AcceptOne(TcpSocket& listener);
    // Opens a listening socket on address:port; 0 or the WinSock error.
    static int Listen(TcpSocket& socket, const IpAddress& address, win32::u_short port);

    std::vector<std::unique_ptr<ListenerThread>> listeners;  // the further addresses
};
