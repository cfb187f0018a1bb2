// TcpSocket: owner of one socket handle and its addressing data. It is the proxy's
// listening socket, every browser connection and every origin connection. The layer is
// thin: callers issue listen, bind and connect themselves on Handle() with the fields of
// SocketBase. Any operation may be called from any thread; Close from one thread ends a
// blocked Accept, Recv or WaitReadable of another, which then fails.
// Results: 0 success and -1 failure for operations on the socket.
#pragma once

#include "net/IpAddress.h"
#include "net/SocketBase.h"

#include <atomic>
#include <memory>

class TcpSocket : public SocketBase {
public:
    TcpSocket() = default;
    ~TcpSocket() override;  // closes the socket if one is held

    // Closes a socket held before, makes a new one from family, type and protocol with
    // linger on (60 s); the new handle, or INVALID_SOCKET. When the linger option fails
    // the new socket stays open (closed by Close or the destructor).
    win32::SOCKET Create() override;
    // 0 when nothing was open or the close succeeded (the handle is then INVALID_SOCKET);
    // -1 when the close failed (the handle stays).
    int Close();
    // Binds to the first port of [first, last] (host order) that can be bound; 0 and
    // boundPort on success, -1 when first > last or no port could be bound (service.port
    // then holds the last port tried, in network order).
    int BindRange(win32::u_short first, win32::u_short last, win32::u_short& boundPort);
    // Blocks in accept; the accepted connection, or null when accept fails.
    virtual std::unique_ptr<TcpSocket> Accept();
    // One recv: the byte count, or -1 both when the peer closed and on error.
    int Recv(char* buffer, int length, int flags = 0);
    // One send: its result unchanged (byte count or SOCKET_ERROR).
    int Send(const char* buffer, int length, int flags = 0);
    // Sends until all bytes are sent: length (0 for length <= 0, without any send), or -1
    // when a send fails or sends nothing.
    int SendAll(const char* buffer, int length);
    // Every later send fails once the peer has taken nothing for this long (0: no limit).
    // 0, or -1 when the option cannot be set.
    int SetSendTimeLimit(win32::DWORD milliseconds);
    // 1 once a send failed because the peer took nothing within the time limit. Such a
    // socket closes without lingering: a peer that reads nothing would hold the close as
    // long again.
    int SendTimedOut() const;
    // 1 readable (data, or the peer closed or reset), 2 time ran out, -1 error.
    // 0xFFFFFFFF waits without limit.
    int WaitReadable(win32::DWORD milliseconds);
    // The handle, read under the handle lock.
    win32::SOCKET Handle() const;
    // family (low 16 bits), service.port and remote.address into `record`; the rest of
    // the record is left as the caller prepared it.
    void GetRemoteAddress(win32::sockaddr_in& record) const;

    // Either family: `family` and the local address for BindRange and the caller's bind.
    void SetBindAddress(const IpAddress& address);
    // Either family: `family` and the peer's address (remote.address or address6).
    void SetRemoteAddress(const IpAddress& address);
    IpAddress RemoteAddress() const;
    // The record of the local address and port for the caller's bind; its length.
    int GetBindRecord(win32::sockaddr_storage& record) const;
    // The record of the peer's address and service.port for connect; its length.
    int GetRemoteRecord(win32::sockaddr_storage& record) const;

private:
    // After a failed send: notes a time-out.
    void NoteSendFailure();

    std::atomic<int> sendTimedOut{0};
};
