// The origin side of a session: opening the origin connection for a request
// with its relay, sending the request head, and forwarding a request body.
#include <climits>
#include <memory>

#include "foundation/PtrArray.h"
#include "foundation/ScopedLock.h"
#include "proxy/HeaderLines.h"
#include "proxy/ProxySession.h"
#include "proxy/SessionLog.h"

namespace {

constexpr int DefaultOriginPort = 80;
constexpr int BodyChunkSize = 102400;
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

int ProxySession::ConnectOrigin(const char* hostLine, int keepAlive)
{
    // Host line tokens: the header name, the host, and optionally the port.
    TextString text(hostLine);
    PtrArray tokens(5);
    if (text.Split(':', tokens, 1) < 2) {
        return 0;
    }
    int port = DefaultOriginPort;
    if (tokens.count >= 3) {
        port = static_cast<int>(LeadingNumber(static_cast<TextString*>(tokens.items[2])->data, INT_MAX));
    }

    std::unique_ptr<TcpSocket> socket = OpenConnection(static_cast<TextString*>(tokens.items[1])->data, port);
    if (!socket) {
        return 0;
    }

    // Not free: the session is being destroyed.
    ScopedLock guard(static_cast<MutexLock*>(this), 0);
    if (guard.held == nullptr) {
        return 0;
    }
    // The previous relay has ended by now; deleting it closes its origin.
    relay.reset();
    origin.reset();
    origin = std::move(socket);
    relay = std::make_unique<ResponseRelay>(origin.get(), client.get(), number, keepAlive);
    return 1;
}

std::unique_ptr<TcpSocket> ProxySession::OpenConnection(const char* hostName, int port)
{
    // Owned here until the caller installs it, so every failure deletes it.
    std::unique_ptr<TcpSocket> socket(new TcpSocket());
    if (socket->Create() == win32::INVALID_SOCKET) {
        return nullptr;
    }
    win32::sockaddr_in local{};
    local.sin_family = static_cast<win32::SHORT>(socket->family);
    local.sin_port = socket->service.port;
    local.sin_addr.s_addr = socket->bindAddress;
    if (win32::bind(socket->Handle(), reinterpret_cast<const win32::sockaddr*>(&local), sizeof local) ==
        win32::SOCKET_ERROR) {
        return nullptr;
    }
    // A failed look-up leaves the address invalid, so the connect fails.
    socket->remote.SetHost(hostName);
    socket->service.SetPort(port, 0);
    win32::sockaddr_in remote{};
    socket->GetRemoteAddress(remote);

    // The connect may wait long for an origin that does not answer; while it
    // runs the session destructor can reach the socket and close it.
    if (SetConnecting(socket.get()) == 0) {
        return nullptr;
    }
    const int connected =
        win32::connect(socket->Handle(), reinterpret_cast<const win32::sockaddr*>(&remote), sizeof remote);
    SetConnecting(nullptr);
    if (connected == win32::SOCKET_ERROR) {
        return nullptr;
    }
    return socket;
}

int ProxySession::SendHead(const unsigned char* bytes, int length)
{
    return origin->SendAll(reinterpret_cast<const char*>(bytes), length) == length ? 1 : 0;
}

void ProxySession::ForwardBody()
{
    StatisticsLine statistics(number, 1);
    long long total = 0;
    // Not cleared: only the bytes received are ever read.
    std::unique_ptr<char[]> buffer(new char[BodyChunkSize]);
    for (;;) {
        // The response has been delivered.
        if (!relay || relay->Wait(0) != 0) {
            return;
        }
        const int ready = client->WaitReadable(BodyWaitMs);
        if (ready == -1) {
            return;
        }
        if (ready != 1) {
            continue;
        }
        const int received = client->Recv(buffer.get(), BodyChunkSize, 0);
        if (received <= 0) {
            return;
        }
        if (origin->SendAll(buffer.get(), received) != received) {
            return;
        }
        total += received;
        statistics.Update(total, 0);
    }
}
