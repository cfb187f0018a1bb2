// ConnectTunnel: one CONNECT request of a session, served as a byte tunnel.
// On the session thread Serve checks the target and the allowed ports,
// connects to the origin (installed as the session's origin connection, so
// session teardown closes it like any other), answers
// "HTTP/1.1 200 Connection established", starts the tunnel's own thread and
// copies browser-to-origin bytes, unpaced, as request bodies are. The
// thread copies origin-to-browser bytes in grants of the receive throttle,
// as a response body is relayed. A half-close passes through (the other
// side's sending direction is shut); an error or reset on either side
// closes both. The tunnel ends when both directions have closed.
//
// A tunnel that carries nothing either way for the session limits' tunnel
// idle time ends, with a log line saying so; each direction watches the
// time of the last bytes moved in either direction while it waits.
//
// Refusals are the session's own answers (a short page, then the session
// ends): 400 for a malformed target, 403 for a port the settings do not
// allow, 502 when the look-up or the connect fails, 508 for a target that
// is this proxy itself.
//
// Both sockets are borrowed from the session. The tunnel lives on the
// session thread's stack and waits for its thread before it is destroyed,
// so the session's teardown (close both sockets, release event, wait for the
// session thread) ends tunnels exactly as it ends relays.
#pragma once

#include <atomic>

#include "foundation/Event.h"
#include "foundation/TextString.h"
#include "foundation/WorkerThread.h"

class ProxySession;
class TcpSocket;

class ConnectTunnel : public WorkerThread {
public:
    // Bytes asked of the throttle (and received at most) per receive.
    static constexpr int ChunkSize = 102400;

    explicit ConnectTunnel(ProxySession& session);
    // Closes both connections if the thread still runs, then waits for it.
    ~ConnectTunnel() override;
    ConnectTunnel(const ConnectTunnel&) = delete;
    ConnectTunnel& operator=(const ConnectTunnel&) = delete;

    // Serves the request whose line is requestLine (headers already read)
    // until the tunnel has ended or the request was refused. The session
    // ends afterwards in every case.
    void Serve(const TextString& requestLine);

    // The origin-to-browser direction.
    int Init() override;
    int Exit() override;
    int Run() override;
    // Closes both connections.
    void OutOfMemory() override;

private:
    // Connects and installs the origin; 0 when the session is torn down or
    // the connect failed (an answer has been sent where one could be).
    int Open(const TextString& requestLine);
    void CopyToOrigin();
    // Both connections closed and the wait for allowance cancelled: the
    // other direction's blocked call fails.
    void CloseBoth();
    // Waits until from has bytes or its peer's end (1); 0 when the wait
    // failed, or when the tunnel has carried nothing either way for its idle
    // time, which ends it.
    int WaitForBytes(TcpSocket& from);
    void NoteActivity();

    ProxySession& session;
    TcpSocket* origin = nullptr;
    TcpSocket* client = nullptr;
    unsigned number;
    // Signalled by CloseBoth, so a wait for allowance ends with the tunnel.
    Event closed;
    const win32::DWORD idleLimitMs;
    // Tick count of the last bytes moved either way.
    std::atomic<win32::DWORD> lastActivity;
    // Set by the direction that found the tunnel idle, so one line says so.
    std::atomic<int> endedIdle{0};
};
