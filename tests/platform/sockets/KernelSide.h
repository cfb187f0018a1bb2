// The kernel's side of a socket for the tests: the descriptor behind a SOCKET and what the
// kernel holds for it, and a plain POSIX peer that reads nothing until told. Kept in a source
// of its own because the POSIX socket headers' macros clash with WinSock's names.
#pragma once

#include "platform/sockets/WinSock.h"

#include <string>
#include <vector>

namespace sockettest {

// The kernel descriptor behind a connected SOCKET, found by its two addresses; -1 if none.
int KernelDescriptorOf(win32::SOCKET s);
// Bytes written on `fd` that the peer has not acknowledged yet; -1 on error.
int UnacknowledgedBytes(int fd);
// The kernel's TCP_NODELAY on `fd`; -1 on error.
int KernelNoDelay(int fd);
// Bytes that arrived on `fd` and wait unread; -1 on error.
int WaitingBytes(int fd);

// POSIX connections on 127.0.0.1 with a small receive buffer that are not read: a sender
// fills the window, and after that nothing more can go out to them. They are accepted from
// the peer's own listener, or connect to a listener of the test's.
class SilentPeer {
public:
    SilentPeer();
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    win32::u_short Port() const { return port_; }
    // How many bytes one accepted (or connecting) connection takes in before its window
    // closes, measured on a connection of its own; 0 on failure.
    int Capacity(bool connecting = false);
    // The next connection, waited for up to 5 s; -1 on failure. The peer closes it.
    int Accept();
    // A connection to `port` on 127.0.0.1; -1 on failure. The peer closes it.
    int Connect(win32::u_short port);
    // Reads `fd` to its end, waiting up to 10 s in all. `orderly` tells whether the stream
    // ended with an orderly close (not a reset or the time running out).
    static std::string ReadToEnd(int fd, bool& orderly);

private:
    int Keep(int fd);

    int listener_ = -1;
    win32::u_short port_ = 0;
    std::vector<int> accepted_;
};

}  // namespace sockettest
