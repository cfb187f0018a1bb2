#include "proxy/ProxySession.h"

#include <cstring>
#include <ctime>

#include "foundation/MemoryStream.h"
#include "foundation/ScopedLock.h"
#include "proxy/ConnectTarget.h"
#include "proxy/ConnectTunnel.h"
#include "proxy/HeaderLines.h"
#include "proxy/ProxyHost.h"
#include "proxy/SessionIdPool.h"
#include "proxy/SessionLog.h"

namespace {

constexpr const char* DefaultUserAgentLine = "User-Agent: Zorvan-Teskel/1.01";
constexpr const char* ConnectionCloseLine = "Connection: close";
// How long a session waits for the browser's next request.
constexpr win32::DWORD RequestWaitMs = 3000;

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

ProxySession::ProxySession(TcpSocket* accepted) : number(0)
{
    {
        ScopedLock guard(static_cast<MutexLock*>(this));
        number = GetProxyHost()->GetSessionIds().Acquire();
        client.reset(accepted);
        origin.reset();
        relay.reset();
    }
    Start(0);
}

ProxySession::~ProxySession()
{
    MutexLock::Lock(win32::INFINITE);
    // Closing the sockets is what makes the session and relay threads leave
    // their blocking calls; then they are waited for.
    if (client) {
        client->Close();
    }
    if (origin) {
        CloseWithoutLinger(*origin);
    }
    {
        ScopedLock guard(connectLock);
        tearingDown = 1;
        if (connecting != nullptr) {
            CloseWithoutLinger(*connecting);
        }
    }
    if (relay) {
        relay->Wait(win32::INFINITE);
    }
    Wait(win32::INFINITE);
    MutexLock::Unlock();
    relay.reset();
    client.reset();
    origin.reset();
    GetProxyHost()->GetSessionIds().Release(number);
}

int ProxySession::Init()
{
    if (LogSwitchOn(SystemLog) == 1) {
        char text[128];
        FormatStartText(text, sizeof text, client->remote.address, static_cast<long long>(std::time(nullptr)));
        WriteSessionLine(text, number, 1, 0);
    }
    return 1;
}

int ProxySession::Exit()
{
    client->Close();
    if (origin) {
        origin->Close();
    }
    WriteSwitchedLine(SystemLog, SessionEndText, number, 1);
    return 0;
}

int ProxySession::Run()
{
    MemoryStream head(1024, 1024);
    TextString line;
    TextString value;
    TextString hostLine;
    while (ServeRequest(head, line, value, hostLine) != 0) {
    }
    return 0;
}

int ProxySession::ServeRequest(MemoryStream& head, TextString& line, TextString& value, TextString& hostLine)
{
    head.SeekWrite(0);
    int keepAlive = 0;
    hostLine.Clear();
    int seen[HeaderClassCount] = {};

    // The previous response must be delivered before the next request is read.
    if (relay) {
        relay->Wait(win32::INFINITE);
    }
    if (client->WaitReadable(RequestWaitMs) != 1) {
        return 0;
    }
    if (ReadLine(*client, line) != LineRead) {
        return 0;
    }
    WriteSwitchedLine(NormalLog, line.data, number, 1);
    int method = 1;
    TextString requestLine;
    RewriteRequestLine(line, requestLine, &method);
    if (WriteHeadLine(head, requestLine.data) == 0) {
        return 0;
    }

    for (;;) {
        const int read = ReadLine(*client, line);
        if (read == LineTooLong) {
            return 0;
        }
        // A browser that stops in the middle of its headers still has its
        // request forwarded with what was read.
        if (read != LineRead || line.Length() == 0) {
            break;
        }
        WriteHeaderLogLine(line.data, number, 1);
        int colon = 0;
        const int headerClass = ClassifyHeader(line, &colon, &value);
        seen[headerClass] = 1;
        const char* written = line.data;
        switch (headerClass) {
        case HeaderNoColon:
            return 0;
        case HeaderProxyAuthorization:
            written = nullptr;
            break;
        case HeaderProxyConnection:
            keepAlive = win32::_stricmp(value.data, "Keep-Alive") == 0 ? 1 : 0;
            written = nullptr;
            break;
        case HeaderConnection:
            written = ConnectionCloseLine;
            break;
        case HeaderHost:
            hostLine.Assign(line);
            break;
        default:
            break;
        }
        if (written != nullptr && WriteHeadLine(head, written) == 0) {
            return 0;
        }
    }
    if (IsConnectRequest(requestLine) == 1) {
        ConnectTunnel tunnel(*this);
        tunnel.Serve(requestLine);
        return 0;
    }
    if (seen[HeaderUserAgent] == 0 && WriteHeadLine(head, DefaultUserAgentLine) == 0) {
        return 0;
    }
    if (seen[HeaderConnection] == 0 && WriteHeadLine(head, ConnectionCloseLine) == 0) {
        return 0;
    }
    if (WriteHeadLine(head, "") == 0) {
        return 0;
    }

    if (ConnectOrigin(hostLine.data, keepAlive) == 0) {
        return 0;
    }
    if (SendHead(head.buffer, head.WritePosition()) == 0) {
        return 0;
    }
    if (method == 2) {
        if (keepAlive == 1) {
            return 1;
        }
        relay->Wait(win32::INFINITE);
        return 0;
    }
    ForwardBody();
    return 0;
}
