#include "proxy/ProxySession.h"

#include <cstring>
#include <ctime>

#include "foundation/MemoryStream.h"
#include "foundation/ScopedLock.h"
#include "proxy/ConnectTarget.h"
#include "proxy/ConnectTunnel.h"
#include "proxy/DelayLine.h"
#include "proxy/ErrorAnswer.h"
#include "proxy/HeaderLines.h"
#include "proxy/ProxyHost.h"
#include "proxy/RecvThrottle.h"
#include "proxy/RequestHead.h"
#include "proxy/SessionIdPool.h"
#include "proxy/SessionLog.h"

namespace {

// How long a session waits for the browser's next request, and for the next
// byte of a head.
constexpr win32::DWORD RequestWaitMs = 3000;
// The whole head must arrive within this time of its first byte.
constexpr win32::DWORD HeadTimeLimitMs = 30000;
// Origin sockets linger on close until their unsent bytes are out, which an
// origin that stops reading turns into a minute. A session being deleted
// must not wait for that: its origin connection is closed without lingering
// (the system still sends what it can afterwards).
void CloseWithoutLinger(TcpSocket& socket)
{
    const win32::linger off{0, 0};
    win32::setsockopt(socket.Handle(), win32::SOL_SOCKET, win32::SO_LINGER, reinterpret_cast<const char*>(&off),
                      sizeof off);
    socket.Close();
}

}  // namespace

ProxySession::ProxySession(TcpSocket* accepted, const ListenEndpoint& server, int refuse)
    : number(0), refusing(refuse), limits(GetProxyHost()->GetSessionLimits()), listener(server)
{
    {
        ScopedLock guard(static_cast<MutexLock*>(this));
        // The steps that can run out of memory come before the connection is
        // taken over. The line's connection takes a round trip from now.
        roundTrip = GetProxyHost()->GetThrottle().GetLatency();
        if (roundTrip > 0) {
            lineUp = win32::GetTickCount() + static_cast<win32::DWORD>(roundTrip);
            toBrowser = std::make_unique<DelayLine>(accepted, roundTrip - roundTrip / 2, lineUp);
        }
        number = GetProxyHost()->GetSessionIds().Acquire();
        client.reset(accepted);
        origin.reset();
        relay.reset();
    }
    Start(0);
}

ProxySession::~ProxySession()
{
    if (stopped == 0) {
        StopConnections();
    }
    if (relay) {
        relay->Wait(win32::INFINITE);
    }
    Wait(win32::INFINITE);
    MutexLock::Unlock();
    relay.reset();
    toOrigin.reset();
    toBrowser.reset();
    client.reset();
    origin.reset();
    GetProxyHost()->GetSessionIds().Release(number);
}

void ProxySession::StopConnections()
{
    MutexLock::Lock(win32::INFINITE);
    stopped = 1;
    // Closing the sockets is what makes the session and relay threads leave
    // their blocking calls. Nobody waits for a lingering close here: what is
    // still unsent goes out after it.
    if (client) {
        CloseWithoutLinger(*client);
    }
    if (origin) {
        CloseWithoutLinger(*origin);
    }
    // What the lines still hold is dropped, and their waits end.
    if (toBrowser) {
        toBrowser->Stop();
    }
    if (toOrigin) {
        toOrigin->Stop();
    }
    ScopedLock guard(connectLock);
    tearingDown = 1;
    if (connecting != nullptr) {
        CloseWithoutLinger(*connecting);
    }
}

int ProxySession::Init()
{
    client->SetSendTimeLimit(limits.browserIdleMs);
    if (LogSwitchOn(SystemLog) == 1) {
        char text[128];
        FormatStartText(text, sizeof text, client->RemoteAddress().Text().c_str(),
                        static_cast<long long>(std::time(nullptr)));
        WriteSessionLine(text, number, 1, 0);
    }
    return 1;
}

int ProxySession::Exit()
{
    // What is still on the line reaches the other side before the close.
    if (toBrowser) {
        toBrowser->Drain();
    }
    if (toOrigin) {
        toOrigin->Drain();
    }
    // Bytes the browser sent that were never read (a request pipelined
    // behind a response that ends the connection) would turn the close into
    // a reset, which can cost the browser the end of that response. (A
    // relay that ended the connection has closed it already.)
    if (client->Handle() != win32::INVALID_SOCKET &&
        ResponseRelay::LookAtBrowser(*client, 0) == ResponseRelay::BrowserSending) {
        win32::shutdown(client->Handle(), win32::SD_SEND);
        DrainBrowser(*client);
    }
    client->Close();
    if (origin) {
        origin->Close();
    }
    if (client->SendTimedOut() != 0 && LogSwitchOn(NormalLog) == 1) {
        const std::string text = "The browser took nothing for " + DurationText(limits.browserIdleMs) +
            " while there was more for it; the session ends.";
        WriteSessionLine(text.c_str(), number, 0, 0);
    }
    WriteSwitchedLine(SystemLog, SessionEndText, number, 1);
    return 0;
}

int ProxySession::Run()
{
    if (refusing != 0) {
        Answer(StatusServiceUnavailable,
               "The proxy serves at most " + std::to_string(limits.maxSessions) +
                   " sessions at once (its MaxSessions setting), and that many are open. "
                   "Try again in a moment.");
        return 0;
    }
    RequestHead request;
    while (ServeRequest(request) != 0) {
    }
    return 0;
}

void ProxySession::OutOfMemory()
{
    // The relay, if it runs, sends nothing once the answer is taken here.
    const int answer = answered.exchange(1) == 0 ? 1 : 0;
    EndForWantOfMemory(answer != 0 ? client.get() : nullptr, number);
}

int ProxySession::ServeRequest(RequestHead& request)
{
    if (WaitForRequest() == 0) {
        return 0;
    }
    // The previous answer has been delivered.
    answered.store(0);
    const int head = ReadRequestHead(request);
    if (head == HeadTunnel) {
        ConnectTunnel tunnel(*this);
        tunnel.Serve(request.requestLine);
        return 0;
    }
    if (head == HeadBad) {
        Answer(request.status, request.problem);
        return 0;
    }
    if (head != HeadOk) {
        return 0;
    }
    const int connected = ConnectOrigin(request);
    if (connected != OriginConnected) {
        AnswerOriginFailure(connected, request.originHost.data, request.originPort);
        return 0;
    }
    if (SendToOrigin(reinterpret_cast<const char*>(request.head.buffer), request.head.WritePosition(),
                     requestArrived) == 0) {
        // The origin may still answer, or show why it does not.
        relay->RequestSent();
        WaitForRelay();
        AnswerRelayFailure();
        return 0;
    }
    if (request.hasBody == 0) {
        relay->RequestSent();
    }
    return FinishRequest(request);
}

int ProxySession::WaitForRequest()
{
    requestArrived = 0;
    if (relay) {
        WaitForRelay();
        if (AnswerRelayFailure() != 0 || relay->keepConnection == 0) {
            return 0;
        }
        // A request pipelined behind the response came when the relay saw it.
        requestArrived = relay->browserSentAt;
    }
    // The wait counts from when the browser has the response, which the
    // line still carries to it.
    const win32::DWORD onTheLine = static_cast<win32::DWORD>(roundTrip - roundTrip / 2);
    if (client->WaitReadable(RequestWaitMs + onTheLine) != 1) {
        return 0;
    }
    if (requestArrived == 0) {
        requestArrived = win32::GetTickCount();
    }
    return 1;
}

int ProxySession::ReadRequestHead(RequestHead& request)
{
    request.Reset();
    HeadTimer timer(RequestWaitMs, HeadTimeLimitMs);
    timer.Start();
    // WaitForRequest has just seen the browser's bytes.
    timer.Readable(*client);
    TextString line;
    int read = ReadLine(*client, line, &timer, 1);
    if (read != LineRead) {
        return request.TakeUnreadLine(read, 1);
    }
    WriteSwitchedLine(NormalLog, line.data, number, 1);
    if (request.TakeRequestLine(line) != HeadOk) {
        return HeadBad;
    }
    for (;;) {
        // A browser that closes or resets in the middle of its head is gone:
        // nobody would read an answer.
        read = ReadLine(*client, line, &timer, 1);
        if (read != LineRead) {
            return request.TakeUnreadLine(read, 0);
        }
        if (line.Length() == 0) {
            break;
        }
        WriteHeaderLogLine(line.data, number, 1);
        // A refused head is answered at once; the answer drains the rest.
        if (request.TakeHeaderLine(line) != HeadOk) {
            return HeadBad;
        }
    }
    // A tunnel has no upstream head: it is served as bytes both ways.
    if (IsConnectRequest(request.requestLine) == 1) {
        return HeadTunnel;
    }
    return request.Finish();
}

int ProxySession::FinishRequest(const RequestHead& request)
{
    // A request with a body, or that is not a GET, ends its session after
    // the response. Without Content-Length or chunked coding it has no body:
    // what the browser sends meanwhile is never forwarded.
    if (request.hasBody != 0) {
        ForwardBody(request);
        if (relay->Wait(0) != 0) {
            AnswerRelayFailure();
        }
        return 0;
    }
    if (request.method == MethodGet && request.keepAlive == 1) {
        // The next cycle waits for this response to be delivered.
        return 1;
    }
    WaitForRelay();
    AnswerRelayFailure();
    return 0;
}

int ProxySession::AnswerRelayFailure()
{
    if (relay->failureStatus == 0) {
        return 0;
    }
    Answer(relay->failureStatus, relay->failureDetail);
    return 1;
}

void ProxySession::WaitForRelay()
{
    // Only a relay that watches the browser is left the connection; its own
    // waits for the origin see the browser go, a wait for allowance does not.
    // Only a limiting throttle makes such a wait: without a limit the session
    // sleeps until the relay ends or a limit is set, so that a held response
    // (a stream, a long poll) wakes nothing ten times a second.
    const win32::HANDLE limiting = GetProxyHost()->GetThrottle().limiting.handle;
    // A relay without a thread has nothing to wait for.
    int watching = relay->handle != nullptr ? relay->watchAtStart : 0;
    while (watching != 0) {
        const win32::HANDLE events[2] = {relay->handle, limiting};
        if (win32::WaitForMultipleObjects(2, events, win32::FALSE, win32::INFINITE) != win32::WAIT_OBJECT_0 + 1) {
            break;
        }
        if (relay->Wait(ResponseRelay::BrowserCheckMs) != 0) {
            break;
        }
        const int state = ResponseRelay::LookAtBrowser(*client, 0);
        if (state == ResponseRelay::BrowserClosed) {
            win32::SetEvent(relay->stop.handle);
            watching = 0;
        } else if (state == ResponseRelay::BrowserSending) {
            watching = 0;
        }
    }
    relay->Wait(win32::INFINITE);
}

void ProxySession::Answer(int status, const std::string& detail)
{
    answered.store(1);
    const std::string answer = FormatErrorAnswer(status, detail);
    WriteSwitchedLine(NormalLog, ErrorStatusLine(status).c_str(), number, 0);
    SendErrorAnswer(*client, answer.data(), static_cast<int>(answer.size()));
}

void ProxySession::AnswerOriginFailure(int result, const char* host, int port)
{
    const std::string where = HostWithPort(host, port);
    switch (result) {
    case OriginIsProxy:
        Answer(StatusLoopDetected, where + " is this proxy itself; the request was not forwarded.");
        break;
    case OriginNotFound:
        Answer(StatusBadGateway, "The host name " + where + " could not be resolved to an IPv6 or IPv4 address.");
        break;
    case OriginUnreachable: {
        const char* why = "the connection failed";
        switch (originError) {
        case win32::WSAECONNREFUSED:
            why = "the connection was refused";
            break;
        case win32::WSAETIMEDOUT:
            why = "the connection timed out";
            break;
        case win32::WSAEHOSTUNREACH:
        case win32::WSAENETUNREACH:
            why = "the host is unreachable";
            break;
        default:
            break;
        }
        Answer(StatusBadGateway,
               "No connection to " + where + ": no " + TriedFamilies() + " address answered on port " +
                   std::to_string(port) + " (" + why + ").");
        break;
    }
    case OriginNoSocket:
        Answer(StatusBadGateway, "No connection to " + where + ": the proxy could not open a socket.");
        break;
    default:
        // Torn down: nobody waits for an answer.
        break;
    }
}
