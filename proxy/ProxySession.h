// ProxySession: one browser connection and its thread. The thread reads each
// request, rewrites its head, opens a new origin connection with a new
// ResponseRelay thread for it (ConnectOrigin), sends the head and, for
// methods other than GET, forwards the request body while the relay answers.
// Keep-alive GETs are served one after another on the same connection.
//
// Ownership: the session owns `client`, `origin` and `relay`; the relay only
// borrows the two sockets, so it always ends before they are deleted.
// `origin` and `relay` change only while the session holds its own mutex,
// which ConnectOrigin merely tries (timeout 0): the destructor holds it for
// the whole teardown, so no new relay starts while the session is deleted.
// Lock order: session mutex -> connect lock -> socket locks.
#pragma once

#include <memory>

#include "foundation/Lockable.h"
#include "foundation/TextString.h"
#include "foundation/WorkerThread.h"
#include "net/TcpSocket.h"
#include "proxy/ResponseRelay.h"

class MemoryStream;

class ProxySession : public WorkerThread, public MutexLock {
public:
    // Takes ownership of client, draws a number, starts the thread.
    explicit ProxySession(TcpSocket* client);
    // Closes both connections, waits for the relay and the session thread,
    // then deletes relay, client and origin and gives the number back.
    ~ProxySession() override;
    ProxySession(const ProxySession&) = delete;
    ProxySession& operator=(const ProxySession&) = delete;

    // The start line; returns 1.
    int Init() override;
    // Closes client and origin, writes the end line; returns 0.
    int Exit() override;
    // The request loop.
    int Run() override;

    // Connects to the host and port of hostLine (the whole Host header line)
    // and installs the new connection with a new relay. 1 when both are up,
    // 0 on any failure (the caller ends the session).
    int ConnectOrigin(const char* hostLine, int keepAlive);
    // Looks hostName up and connects to it on port. While the connect runs
    // the destructor can close the socket, which ends it at once; no connect
    // starts once teardown has begun. The connected socket, or null.
    std::unique_ptr<TcpSocket> OpenConnection(const char* hostName, int port);

    unsigned number;
    std::unique_ptr<TcpSocket> client;
    std::unique_ptr<TcpSocket> origin;
    std::unique_ptr<ResponseRelay> relay;

    // The origin connection while its connect is under way, so that the
    // destructor can close it and end the wait at once; guarded by
    // connectLock. `tearingDown` (same lock) refuses new connects.
    CriticalSectionLock connectLock;
    TcpSocket* connecting = nullptr;
    int tearingDown = 0;

private:
    // One request cycle from the head on; 1 to serve the next request.
    int ServeRequest(MemoryStream& head, TextString& line, TextString& value, TextString& hostLine);
    // Sends the head's bytes to the origin; 1 when all went out.
    int SendHead(const unsigned char* bytes, int length);
    // Copies the request body from the browser to the origin until the relay
    // has ended or either side fails.
    void ForwardBody();
    // Publishes the socket being connected (null when done). 0 when the
    // session is being torn down and no connect may start.
    int SetConnecting(TcpSocket* socket);
};
