// ProxySession: one browser connection and its thread. Each request cycle
// waits for the browser, reads and rewrites the request head, opens a new
// origin connection with a new ResponseRelay thread for it, sends the head,
// forwards a request body while the relay answers, and goes on with the next
// request when the response left the connection kept. A request that cannot
// be served before anything was sent gets an answer of the proxy's own
// (400, 502, 508; 503 when memory ran out) and ends the session. A session
// made at the server's session limit only answers 503.
//
// A browser that takes nothing of what is sent to it for the limit's
// browser idle time fails that send, which ends the session; its end says
// why in the log.
//
// With a round-trip time ("RecvLatency") the browser connection is a line:
// what goes to the origin and what goes to the browser passes through a
// DelayLine each, and the line's connection is up one round trip after the
// browser connected, so the first request of a connection costs two round
// trips and every later one one.
//
// Ownership: the session owns `client`, `origin`, `relay` and the two delay
// lines; the relay only borrows the two sockets and the line to the
// browser, so it always ends before they are deleted.
// `origin` and `relay` change only while the session holds its own mutex,
// which ConnectOrigin merely tries (timeout 0): the destructor holds it for
// the whole teardown, so no new relay starts while the session is deleted.
// Lock order: session mutex -> connect lock -> socket locks.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Lockable.h"
#include "foundation/TextString.h"
#include "foundation/WorkerThread.h"
#include "net/TcpSocket.h"
#include "proxy/ListenEndpoint.h"
#include "proxy/ProxyHost.h"
#include "proxy/ResponseRelay.h"

class DelayLine;
class MemoryStream;
class RequestHead;

// Results of ConnectOrigin and OpenOrigin.
enum OriginResult {
    OriginNoSocket = -4,  // no socket could be made or bound
    OriginIsProxy = -3,  // the origin is this proxy's own listener
    OriginUnreachable = -2,  // the connect failed (originError holds why)
    OriginNotFound = -1,  // the host name does not resolve
    OriginStopped = 0,  // the session is being torn down
    OriginConnected = 1,
};

class ProxySession : public WorkerThread, public MutexLock {
public:
    // Draws a number, takes ownership of client, starts the thread. When
    // memory for the number runs out, std::bad_alloc leaves client with the
    // caller. listener: where the server listens, so that a request for the
    // proxy itself is refused; the server's own, which outlives its
    // sessions. refuse 1: the session only answers 503.
    ProxySession(TcpSocket* client, const ListenEndpoint& listener, int refuse = 0);
    // Closes both connections (StopConnections, unless it ran), waits for
    // the relay and the session thread, then deletes relay, client and
    // origin and gives the number back.
    ~ProxySession() override;
    ProxySession(const ProxySession&) = delete;
    ProxySession& operator=(const ProxySession&) = delete;

    // The first half of the teardown, so that many sessions can be stopped
    // at once and then waited for: takes the session's mutex (no new relay
    // starts), closes both connections without lingering and any connect
    // under way; the threads leave their blocking calls. Only the thread
    // that then deletes the session calls it, at most once.
    void StopConnections();

    // Sets the browser's send time limit, writes the start line; returns 1.
    int Init() override;
    // Closes client and origin, writes why an idle browser ended the
    // session and the end line; returns 0.
    int Exit() override;
    // The request loop.
    int Run() override;
    // Answers 503 when nothing of the current answer has been sent.
    void OutOfMemory() override;

    // Opens the origin connection for request and installs it with a new
    // relay: OriginConnected, or why not.
    int ConnectOrigin(const RequestHead& request);
    // A connected socket to host:port, or why not (an OriginResult). The
    // host's addresses of every family are tried in the resolver's order
    // until one connects, all of them within the host's connect limit; a
    // numeric host is used without a look-up. Refuses this proxy's own
    // listeners. While a connect runs the destructor can close the socket,
    // which ends the attempt at once; no connect starts once teardown has
    // begun.
    int OpenOrigin(const char* host, int port, std::unique_ptr<TcpSocket>& socket);
    // Answers with the proxy's own status and page, logs the status line,
    // and lets the browser read it before the connection closes.
    void Answer(int status, const std::string& detail);
    // The 502 or 508 answer for an OpenOrigin that failed to reach host:port
    // (nothing when the session is being torn down).
    void AnswerOriginFailure(int result, const char* host, int port);
    // Makes socket the origin connection (with its delay line), deleting the
    // previous relay and origin. With the session's mutex held.
    void InstallOrigin(std::unique_ptr<TcpSocket> socket);
    // Bytes to the origin, through its delay line when there is one;
    // arrivedAt: when they came from the browser (0: now). 1 when all went.
    int SendToOrigin(const char* bytes, int length, win32::DWORD arrivedAt = 0);

    unsigned number;
    // 1: made at the session limit; only answers 503.
    const int refusing;
    // As the host gave them when the session was made.
    const SessionLimits limits;
    // 1 once the answer to the current request has begun (or the relay is
    // about to send it): whoever sets it first answers the browser.
    std::atomic<int> answered{0};
    std::unique_ptr<TcpSocket> client;
    std::unique_ptr<TcpSocket> origin;
    std::unique_ptr<ResponseRelay> relay;
    // The line's round-trip time (0: none, and no delay lines), as the
    // throttle gave it when the session was made, and when the line's
    // connection is up (a tick count).
    int roundTrip = 0;
    win32::DWORD lineUp = 0;
    // The line's two directions; toOrigin changes with `origin`, under the
    // session's mutex.
    std::unique_ptr<DelayLine> toBrowser;
    std::unique_ptr<DelayLine> toOrigin;
    const ListenEndpoint& listener;
    // The WinSock error of the last failed origin connect; the addresses of
    // the last OpenOrigin, and how many of them it tried.
    int originError = 0;
    std::vector<IpAddress> originAddresses;
    std::size_t originTried = 0;

    // The origin connection while its connect is under way, so that the
    // destructor can close it and end the wait at once; guarded by
    // connectLock. `tearingDown` (same lock) refuses new connects.
    CriticalSectionLock connectLock;
    TcpSocket* connecting = nullptr;
    int tearingDown = 0;
    // StopConnections has run; only the deleting thread reads it.
    int stopped = 0;

private:
    // One request cycle; 1 to serve the next request on this connection.
    int ServeRequest(RequestHead& request);
    // The previous response delivered on a kept connection, then the
    // browser's next bytes within the wait; 1 when a request may be read.
    int WaitForRequest();
    // Reads the head within its time limits into request: HeadOk, HeadBad
    // (answer with request.status), HeadTunnel or HeadEnd.
    int ReadRequestHead(RequestHead& request);
    // After the head went out: forwards a body and waits for the relay as
    // the request needs; 1 when the connection serves another request.
    int FinishRequest(const RequestHead& request);
    // Waits for the relay to end. While it runs alone on the browser
    // connection, a browser found gone stops its wait for allowance.
    void WaitForRelay();
    // After the relay has ended: the answer of the proxy's own when the
    // response failed before anything went to the browser; 1 when given.
    int AnswerRelayFailure();
    // When the bytes of the request being read arrived from the browser
    // (a tick count; 0 when not known).
    win32::DWORD requestArrived = 0;
    // Copies the request body from the browser to the origin until the relay
    // has ended or either side fails: its Content-Length, or chunked coding
    // up to its last chunk and trailers. Nothing after the body is forwarded;
    // once it is out (or the origin took no more), waits for the relay.
    void ForwardBody(const RequestHead& request);
    // One address of OpenOrigin: a new socket of its family connected to it
    // within limitMs, or why not.
    int ConnectAddress(const IpAddress& address, int port, win32::DWORD limitMs, std::unique_ptr<TcpSocket>& socket);
    // The families of the addresses OpenOrigin tried ("IPv6 or IPv4").
    std::string TriedFamilies() const;
    // Publishes the socket being connected (null when done). 0 when the
    // session is being torn down and no connect may start.
    int SetConnecting(TcpSocket* socket);
    int TearingDown();
};
