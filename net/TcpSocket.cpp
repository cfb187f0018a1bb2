#include "net/TcpSocket.h"

#include "foundation/ScopedLock.h"

#include <new>

namespace {

constexpr win32::DWORD NoTimeLimit = 0xFFFFFFFF;

}  // namespace

TcpSocket::~TcpSocket()
{
    if (handle.NotEquals(win32::INVALID_SOCKET)) {
        Close();
    }
}

win32::SOCKET TcpSocket::Create()
{
    ScopedLock guard(this);
    win32::SOCKET old = handle.Get();
    if (old != win32::INVALID_SOCKET) {
        lastCloseResult = win32::closesocket(old);
        if (lastCloseResult == win32::SOCKET_ERROR) {
            return win32::INVALID_SOCKET;
        }
        handle.Set(win32::INVALID_SOCKET);
    }
    win32::SOCKET s = win32::socket(family, type, protocol);
    handle.Set(s);
    if (s == win32::INVALID_SOCKET) {
        return win32::INVALID_SOCKET;
    }
    win32::linger option{1, 60};
    if (win32::setsockopt(s, win32::SOL_SOCKET, win32::SO_LINGER, reinterpret_cast<const char*>(&option),
                          sizeof(option)) == win32::SOCKET_ERROR) {
        return win32::INVALID_SOCKET;
    }
    return s;
}

int TcpSocket::Close()
{
    ScopedLock guard(this);
    win32::SOCKET s = handle.Get();
    if (s == win32::INVALID_SOCKET) {
        return 0;
    }
    lastCloseResult = win32::closesocket(s);
    if (lastCloseResult == win32::SOCKET_ERROR) {
        return -1;
    }
    handle.Set(win32::INVALID_SOCKET);
    return 0;
}

int TcpSocket::BindRange(win32::u_short first, win32::u_short last, win32::u_short& boundPort)
{
    if (first > last) {
        return -1;
    }
    ScopedLock guard(this);
    for (int p = first; p <= last; ++p) {
        service.port = win32::htons(static_cast<win32::u_short>(p));
        service.LookUp();
        win32::sockaddr_storage record;
        const int length = GetBindRecord(record);
        if (win32::bind(Handle(), reinterpret_cast<const win32::sockaddr*>(&record), length) != win32::SOCKET_ERROR) {
            boundPort = static_cast<win32::u_short>(p);
            return 0;
        }
    }
    return -1;
}

std::unique_ptr<TcpSocket> TcpSocket::Accept()
{
    win32::sockaddr_storage peer{};
    int length = static_cast<int>(sizeof peer);
    win32::SOCKET s = win32::accept(Handle(), reinterpret_cast<win32::sockaddr*>(&peer), &length);
    if (s == win32::INVALID_SOCKET) {
        return nullptr;
    }
    std::unique_ptr<TcpSocket> client(new (std::nothrow) TcpSocket);
    if (!client) {
        win32::closesocket(s);
        return nullptr;
    }
    client->handle.Set(s);
    IpAddress address;
    int port = 0;
    address.FromRecord(reinterpret_cast<const win32::sockaddr*>(&peer), length, &port);
    client->family = peer.ss_family;
    if (address.IsV6() != 0) {
        client->remote.address6 = address.V6Address();
    } else {
        client->remote.address = address.V4Address();
    }
    client->service.port = win32::htons(static_cast<win32::u_short>(port));
    client->service.LookUp();
    return client;
}

int TcpSocket::Recv(char* buffer, int length, int flags)
{
    int n = win32::recv(Handle(), buffer, length, flags);
    return n > 0 ? n : -1;
}

int TcpSocket::Send(const char* buffer, int length, int flags)
{
    const int n = win32::send(Handle(), buffer, length, flags);
    if (n == win32::SOCKET_ERROR) {
        NoteSendFailure();
    }
    return n;
}

int TcpSocket::SendAll(const char* buffer, int length)
{
    int total = 0;
    while (length > 0) {
        int n = win32::send(Handle(), buffer, length, 0);
        if (n == win32::SOCKET_ERROR || n == 0) {
            if (n == win32::SOCKET_ERROR) {
                NoteSendFailure();
            }
            return -1;
        }
        buffer += n;
        length -= n;
        total += n;
    }
    return total;
}

int TcpSocket::SetSendTimeLimit(win32::DWORD milliseconds)
{
    return win32::setsockopt(Handle(), win32::SOL_SOCKET, win32::SO_SNDTIMEO,
                             reinterpret_cast<const char*>(&milliseconds), sizeof milliseconds) == 0
        ? 0
        : -1;
}

int TcpSocket::SendTimedOut() const
{
    return sendTimedOut.load(std::memory_order_acquire);
}

void TcpSocket::NoteSendFailure()
{
    if (win32::WSAGetLastError() != win32::WSAETIMEDOUT) {
        return;
    }
    const win32::linger off{0, 0};
    win32::setsockopt(Handle(), win32::SOL_SOCKET, win32::SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
    // The last error is the send's again for the caller.
    win32::WSASetLastError(win32::WSAETIMEDOUT);
    sendTimedOut.store(1, std::memory_order_release);
}

int TcpSocket::WaitReadable(win32::DWORD milliseconds)
{
    win32::fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(Handle(), &readSet);
    win32::timeval limit{static_cast<win32::LONG>(milliseconds / 1000),
                         static_cast<win32::LONG>((milliseconds % 1000) * 1000)};
    int n = win32::select(0, &readSet, nullptr, nullptr, milliseconds == NoTimeLimit ? nullptr : &limit);
    if (n == win32::SOCKET_ERROR) {
        return -1;
    }
    return n <= 0 ? 2 : 1;
}

win32::SOCKET TcpSocket::Handle() const
{
    return handle.Get();
}

void TcpSocket::GetRemoteAddress(win32::sockaddr_in& record) const
{
    record.sin_family = static_cast<win32::SHORT>(family & 0xFFFF);
    record.sin_port = service.port;
    record.sin_addr.s_addr = remote.address;
}

void TcpSocket::SetBindAddress(const IpAddress& address)
{
    family = address.family;
    if (address.IsV6() != 0) {
        bindAddress6 = address.V6Address();
    } else {
        bindAddress = address.V4Address();
    }
}

void TcpSocket::SetRemoteAddress(const IpAddress& address)
{
    family = address.family;
    if (address.IsV6() != 0) {
        remote.address6 = address.V6Address();
    } else {
        remote.address = address.V4Address();
    }
}

IpAddress TcpSocket::RemoteAddress() const
{
    return family == win32::AF_INET6 ? IpAddress::V6(remote.address6) : IpAddress::V4(remote.address);
}

int TcpSocket::GetBindRecord(win32::sockaddr_storage& record) const
{
    const IpAddress local = family == win32::AF_INET6 ? IpAddress::V6(bindAddress6) : IpAddress::V4(bindAddress);
    return local.ToRecord(win32::ntohs(service.port), record);
}

int TcpSocket::GetRemoteRecord(win32::sockaddr_storage& record) const
{
    return RemoteAddress().ToRecord(win32::ntohs(service.port), record);
}
