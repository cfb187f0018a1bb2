// ProxySession, the origin side: opening the origin connection for a request
// with its relay, sending the request head, and forwarding a request body.
#include <memory>
#include <vector>

#include "foundation/ScopedLock.h"
#include "net/HostLookup.h"
#include "proxy/ChunkedBody.h"
#include "proxy/DelayLine.h"
#include "proxy/HeaderLines.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxySession.h"
#include "proxy/RequestHead.h"
#include "proxy/SessionLog.h"

namespace {

// While a body is forwarded the relay is checked at least this often.
constexpr win32::DWORD BodyWaitMs = 3000;

}  // namespace

int ProxySession::SetConnecting(TcpSocket* socket)
{
    ScopedLock guard(connectLock);
    if (socket != nullptr && tearingDown != 0) {
        return 0;
    }
    connecting = socket;
    return 1;
}

int ProxySession::TearingDown()
{
    ScopedLock guard(connectLock);
    return tearingDown;
}

int ProxySession::OpenOrigin(const char* host, int port, std::unique_ptr<TcpSocket>& socket)
{
    originTried = 0;
    int lookUpError = 0;
    if (LookUpHost(host, originAddresses, &lookUpError) == 0) {
        return TearingDown() != 0 ? OriginStopped : OriginNotFound;
    }
    // One bound for the whole attempt: each address gets what the ones
    // before it left.
    const win32::DWORD limit = limits.connectMs;
    const win32::DWORD start = win32::GetTickCount();
    int result = OriginNoSocket;
    for (const IpAddress& address : originAddresses) {
        if (listener.Reaches(address, port) != 0) {
            return OriginIsProxy;
        }
        const win32::DWORD spent = win32::GetTickCount() - start;
        if (spent >= limit) {
            break;
        }
        ++originTried;
        const int opened = ConnectAddress(address, port, limit - spent, socket);
        if (opened != OriginUnreachable && opened != OriginNoSocket) {
            return opened;
        }
        // A family the system cannot open says less than a connect that failed.
        if (result != OriginUnreachable) {
            result = opened;
        }
    }
    socket.reset();
    return result;
}

std::string ProxySession::TriedFamilies() const
{
    return FamiliesText(std::vector<IpAddress>(originAddresses.begin(), originAddresses.begin() + originTried));
}

int ProxySession::ConnectAddress(const IpAddress& address, int port, win32::DWORD limitMs,
                                 std::unique_ptr<TcpSocket>& socket)
{
    // Owned here until it is installed, so every failure deletes it.
    socket.reset(new TcpSocket());
    socket->SetRemoteAddress(address);
    if (socket->Create() == win32::INVALID_SOCKET) {
        return OriginNoSocket;
    }
    win32::sockaddr_storage local;
    const int localLength = socket->GetBindRecord(local);
    if (win32::bind(socket->Handle(), reinterpret_cast<const win32::sockaddr*>(&local), localLength) ==
        win32::SOCKET_ERROR) {
        return OriginNoSocket;
    }
    socket->remote.dottedAddress.Assign(address.Text().c_str());
    socket->service.SetPort(port, 0);
    win32::sockaddr_storage remote;
    const int remoteLength = socket->GetRemoteRecord(remote);
    // The send time limit bounds the connect too; one that is not below the
    // system's own bound for a connect is left to the system.
    const int bounded = limitMs < SessionLimits::DefaultConnectMs ? 1 : 0;
    if (bounded != 0) {
        socket->SetSendTimeLimit(limitMs);
    }

    // The connect may wait long for an origin that does not answer; while it
    // runs the session destructor can reach the socket and close it.
    if (SetConnecting(socket.get()) == 0) {
        return OriginStopped;
    }
    const int connected =
        win32::connect(socket->Handle(), reinterpret_cast<const win32::sockaddr*>(&remote), remoteLength);
    originError = connected == win32::SOCKET_ERROR ? win32::WSAGetLastError() : 0;
    SetConnecting(nullptr);
    if (connected == win32::SOCKET_ERROR) {
        return TearingDown() != 0 ? OriginStopped : OriginUnreachable;
    }
    // The bound is for the connect: sends to a slow origin wait as long as it takes.
    if (bounded != 0) {
        socket->SetSendTimeLimit(0);
    }
    return OriginConnected;
}

int ProxySession::ConnectOrigin(const RequestHead& request)
{
    std::unique_ptr<TcpSocket> socket;
    const int opened = OpenOrigin(request.originHost.data, request.originPort, socket);
    if (opened != OriginConnected) {
        return opened;
    }
    // Not free: the session is being destroyed.
    ScopedLock guard(static_cast<MutexLock*>(this), 0);
    if (guard.held == nullptr) {
        return OriginStopped;
    }
    // The previous relay has ended by now; deleting it closes its origin.
    InstallOrigin(std::move(socket));
    const int noBody = request.hasBody == 0 ? 1 : 0;
    // Only a GET without a body keeps the connection. Without a body the
    // session thread reads nothing from the browser while the relay runs,
    // so the relay may watch it.
    const int keep = request.method == MethodGet && noBody != 0 ? request.keepAlive : 0;
    relay = std::make_unique<ResponseRelay>(origin.get(), client.get(), number, keep, noBody, limits.originAnswerMs,
                                            &answered, toBrowser.get());
    return OriginConnected;
}

void ProxySession::InstallOrigin(std::unique_ptr<TcpSocket> socket)
{
    relay.reset();
    toOrigin.reset();
    origin = std::move(socket);
    if (roundTrip > 0) {
        toOrigin = std::make_unique<DelayLine>(origin.get(), static_cast<win32::DWORD>(roundTrip / 2), lineUp);
    }
}

int ProxySession::SendToOrigin(const char* bytes, int length, win32::DWORD arrivedAt)
{
    return DelayLine::SendVia(toOrigin.get(), *origin, bytes, length, arrivedAt);
}

void ProxySession::ForwardBody(const RequestHead& request)
{
    StatisticsLine statistics(number, 1);
    ChunkedBody chunks;
    const long long limit = request.chunked != 0 ? -1 : request.contentLength;
    long long total = 0;
    // Not cleared: only the bytes received are ever read.
    std::unique_ptr<char[]> buffer(new char[ResponseRelay::ChunkSize]);
    for (;;) {
        // The response has been delivered.
        if (relay->Wait(0) != 0) {
            return;
        }
        const int ready = client->WaitReadable(BodyWaitMs);
        if (ready == -1) {
            return;
        }
        if (ready != 1) {
            continue;
        }
        const long long left = limit >= 0 ? limit - total : ResponseRelay::ChunkSize;
        const int wanted = left < ResponseRelay::ChunkSize ? static_cast<int>(left) : ResponseRelay::ChunkSize;
        const int received = client->Recv(buffer.get(), wanted, 0);
        if (received <= 0) {
            return;
        }
        // A chunked body ends where its last chunk says; a malformed one
        // ends the session.
        const int forwarded = request.chunked != 0 ? chunks.Take(buffer.get(), received) : received;
        if (forwarded > 0 && SendToOrigin(buffer.get(), forwarded) == 0) {
            // The origin may still answer, or say why it does not.
            break;
        }
        if (chunks.state == ChunkedBody::Malformed) {
            return;
        }
        total += forwarded;
        statistics.Update(total, 0);
        if ((limit >= 0 && total >= limit) || chunks.state == ChunkedBody::Complete) {
            break;
        }
    }
    relay->RequestSent();
    // What follows is the browser's close, or a next request, which is never
    // forwarded (the connection closes after this response). A browser that
    // closes ends the session, and so the relay.
    while (relay->Wait(ResponseRelay::BrowserCheckMs) == 0) {
        const int state = ResponseRelay::LookAtBrowser(*client, 0);
        if (state == ResponseRelay::BrowserClosed) {
            return;
        }
        if (state == ResponseRelay::BrowserSending) {
            relay->Wait(win32::INFINITE);
            return;
        }
    }
}
