// ResponseRelay: the thread that answers one request. It reads the origin's
// status line and headers, drops Connection lines, adds
// "Proxy-Connection: Keep-Alive" when the browser asked for a persistent
// connection, sends the head to the browser, then copies the body in chunks
// granted by the receive throttle until the origin closes. Its Exit closes
// the origin connection and, unless keepAlive, the browser connection.
//
// Both sockets are borrowed from the session, which deletes the relay (and
// so waits for this thread) before it deletes them. Either may be closed by
// another thread at any time; the blocked call then fails and the relay ends.
#pragma once

#include "foundation/WorkerThread.h"

class TcpSocket;

class ResponseRelay : public WorkerThread {
public:
    // Bytes asked of the throttle (and received at most) per body receive.
    static constexpr int ChunkSize = 102400;

    // Stores the four values and starts the thread at once.
    ResponseRelay(TcpSocket* origin, TcpSocket* client, unsigned number, int keepAlive);
    // Closes origin, and client unless keepAlive, then waits for the thread.
    ~ResponseRelay() override;
    ResponseRelay(const ResponseRelay&) = delete;
    ResponseRelay& operator=(const ResponseRelay&) = delete;

    int Init() override;
    int Exit() override;
    int Run() override;

    unsigned number;
    int keepAlive;
    TcpSocket* origin;
    TcpSocket* client;

private:
    // Reads and rewrites the head and sends it; 1 when the body may follow.
    int RelayHead(long long* contentLength);
    void RelayBody(long long contentLength);
};
