#include "proxy/ProxyServer.h"

#include <memory>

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
    {
        ScopedLock guard(sessionsLock);
        const int count = sessions.count;
        for (int i = 0; i < count; ++i) {
            sessions.RemoveAt(0);
        }
    }
    Wait(win32::INFINITE);
    sessions.DeleteAll();
}

int ProxyServer::StartListening(win32::u_long address, win32::u_short port)
{
    listening = 0;
    if (Create() == win32::INVALID_SOCKET) {
        return 0;
    }
    bindAddress = address;
    win32::u_short bound = 0;
    if (BindRange(port, port, bound) != 0) {
        return 0;
    }
    if (win32::listen(Handle(), backlog) == win32::SOCKET_ERROR) {
        return 0;
    }
    endpoint.address = address;
    endpoint.port = ListeningPort();
    if (Start(0) == nullptr) {
        return 0;
    }
    listening = 1;
    return 1;
}

win32::u_short ProxyServer::ListeningPort() const
{
    win32::sockaddr_in name{};
    int nameLength = sizeof name;
    if (win32::getsockname(Handle(), reinterpret_cast<win32::sockaddr*>(&name), &nameLength) != 0) {
        return 0;
    }
    return win32::ntohs(name.sin_port);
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
    for (;;) {
        if (running.Get() != 1) {
            return 0;
        }
        std::unique_ptr<TcpSocket> client = Accept();
        if (!client) {
            const int error = win32::WSAGetLastError();
            if (Handle() == win32::INVALID_SOCKET || error == win32::WSAENOTSOCK || error == win32::WSAEINTR) {
                return 0;
            }
            // Finished sessions hold descriptors until they are reaped.
            ReapSessions(0);
            win32::Sleep(AcceptRetryMs);
            continue;
        }
        {
            ScopedLock guard(sessionsLock);
            if (OnAccept(client.release()) == 0) {
                return 0;
            }
        }
        ReapSessions(0);
    }
}

void ProxyServer::ReapSessions(int force)
{
    ScopedLock guard(sessionsLock);
    int i = 0;
    while (i < sessions.count) {
        ProxySession* session = static_cast<ProxySession*>(sessions.items[i]);
        // The flag is a cheap first look; only the thread's end counts.
        if (force != 0 || (session->HasFinished() != 0 && session->Wait(0) != 0)) {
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
