#include "proxy/ProxyServer.h"

#include <memory>
#include <new>

#include "foundation/ScopedLock.h"
#include "proxy/ProxySession.h"

namespace {

// The system's largest listen queue: the kernel caps the value at its own
// limit. A short queue drops connection attempts during a burst, and the
// browser retries them only a second later.
constexpr int ListenBacklog = 0x7FFFFFFF;
// After an accept failed for want of descriptors or memory.
constexpr win32::DWORD AcceptRetryMs = 50;

}  // namespace

ListenerThread::~ListenerThread()
{
    Close();
    Wait(win32::INFINITE);
}

int ListenerThread::Run()
{
    return server.ServeListener(*this);
}

ProxyServer::ProxyServer() : running(0), sessions(5), listening(0)
{
    backlog = ListenBacklog;
    running.Set(1);
}

ProxyServer::~ProxyServer()
{
    running.Set(0);
    // A blocked accept fails once the listening socket is closed, which ends
    // the accept thread.
    Close();
    for (const std::unique_ptr<ListenerThread>& listener : listeners) {
        listener->Close();
    }
    {
        ScopedLock guard(sessionsLock);
        DeleteAllSessions();
    }
    Wait(win32::INFINITE);
    listeners.clear();
    sessions.DeleteAll();
}

void ProxyServer::DeleteAllSessions()
{
    // One session after the other, each waiting for its threads to notice
    // the close, would take as many times as long.
    for (int i = 0; i < sessions.count; ++i) {
        static_cast<ProxySession*>(sessions.items[i])->StopConnections();
    }
    while (sessions.count > 0) {
        sessions.RemoveAt(0);
    }
}

void ProxyServer::StopAccepting()
{
    running.Set(0);
    Close();
    for (const std::unique_ptr<ListenerThread>& listener : listeners) {
        listener->Close();
    }
    Wait(win32::INFINITE);
    for (const std::unique_ptr<ListenerThread>& listener : listeners) {
        listener->Wait(win32::INFINITE);
    }
}

int ProxyServer::Listen(TcpSocket& socket, const IpAddress& address, win32::u_short port)
{
    socket.SetBindAddress(address);
    win32::u_short bound = 0;
    if (socket.Create() == win32::INVALID_SOCKET || socket.BindRange(port, port, bound) != 0 ||
        win32::listen(socket.Handle(), socket.backlog) == win32::SOCKET_ERROR) {
        const int error = win32::WSAGetLastError();
        return error != 0 ? error : win32::WSAEINVAL;
    }
    return 0;
}

int ProxyServer::StartListening(const std::vector<IpAddress>& addresses, win32::u_short port, std::vector<int>* errors)
{
    listening = 0;
    if (errors != nullptr) {
        errors->assign(addresses.size(), 0);
    }
    if (addresses.empty()) {
        return 0;
    }
    const int firstError = Listen(*this, addresses[0], port);
    if (errors != nullptr) {
        (*errors)[0] = firstError;
    }
    if (firstError != 0) {
        return 0;
    }
    endpoint.port = ListeningPort();
    endpoint.addresses.assign(1, addresses[0]);
    for (std::size_t i = 1; i < addresses.size(); ++i) {
        auto listener = std::make_unique<ListenerThread>(*this);
        const int error = Listen(*listener, addresses[i], static_cast<win32::u_short>(endpoint.port));
        if (errors != nullptr) {
            (*errors)[i] = error;
        }
        if (error == 0) {
            endpoint.addresses.push_back(addresses[i]);
            listeners.push_back(std::move(listener));
        }
    }
    // The endpoint is complete before any thread can hand it to a session.
    if (Start(0) == nullptr) {
        return 0;
    }
    for (const std::unique_ptr<ListenerThread>& listener : listeners) {
        if (listener->Start(0) == nullptr) {
            // Nobody would accept there: connects are refused instead.
            listener->Close();
        }
    }
    listening = 1;
    return 1;
}

int ProxyServer::StartListening(win32::u_long address, win32::u_short port)
{
    return StartListening(std::vector<IpAddress>{IpAddress::V4(address)}, port);
}

win32::u_short ProxyServer::ListeningPort() const
{
    win32::sockaddr_storage name{};
    int nameLength = sizeof name;
    if (win32::getsockname(Handle(), reinterpret_cast<win32::sockaddr*>(&name), &nameLength) != 0) {
        return 0;
    }
    IpAddress address;
    int port = 0;
    return address.FromRecord(reinterpret_cast<const win32::sockaddr*>(&name), nameLength, &port) != 0
        ? static_cast<win32::u_short>(port)
        : 0;
}

int ProxyServer::Init()
{
    return 1;
}

int ProxyServer::Exit()
{
    return 0;
}

int ProxyServer::Run()
{
    return ServeListener(*this);
}

int ProxyServer::ServeListener(TcpSocket& listener)
{
    for (;;) {
        if (running.Get() != 1) {
            return 0;
        }
        int accepted = 0;
        try {
            accepted = AcceptOne(listener);
        } catch (const std::bad_alloc&) {
            // The connection is closed unserved; the listener goes on.
            accepted = -1;
        }
        if (accepted == 0) {
            return 0;
        }
        if (accepted == -1) {
            // Finished sessions hold descriptors and memory until they are reaped.
            ReapSessions(0);
            win32::Sleep(AcceptRetryMs);
        }
    }
}

int ProxyServer::AcceptOne(TcpSocket& listener)
{
    std::unique_ptr<TcpSocket> client = listener.Accept();
    if (!client) {
        const int error = win32::WSAGetLastError();
        if (listener.Handle() == win32::INVALID_SOCKET || error == win32::WSAENOTSOCK || error == win32::WSAEINTR) {
            return 0;
        }
        return -1;
    }
    {
        ScopedLock guard(sessionsLock);
        if (OnAccept(client.release()) == 0) {
            return 0;
        }
    }
    ReapSessions(0);
    return 1;
}

int ProxyServer::Admit(int maxSessions, int refusalLimit)
{
    if (sessions.count < maxSessions) {
        return AdmitSession;
    }
    ReapSessions(0);
    int refusals = 0;
    for (int i = 0; i < sessions.count; ++i) {
        refusals += static_cast<ProxySession*>(sessions.items[i])->refusing;
    }
    if (sessions.count - refusals < maxSessions) {
        return AdmitSession;
    }
    return refusals < refusalLimit ? AdmitRefusal : AdmitNone;
}

void ProxyServer::ReapSessions(int force)
{
    ScopedLock guard(sessionsLock);
    if (force != 0) {
        DeleteAllSessions();
        return;
    }
    int i = 0;
    while (i < sessions.count) {
        ProxySession* session = static_cast<ProxySession*>(sessions.items[i]);
        // The flag is a cheap first look; only the thread's end counts.
        if (session->HasFinished() != 0 && session->Wait(0) != 0) {
            // Deleting a session closes its connections and waits for its threads.
            sessions.RemoveAt(i);
        } else {
            ++i;
        }
    }
}

int ProxyServer::SessionCount()
{
    ScopedLock guard(sessionsLock);
    return sessions.count;
}
