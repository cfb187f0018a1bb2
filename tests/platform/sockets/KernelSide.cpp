/*
 * Looks at a connection from beneath the win32 socket calls: it matches a SOCKET to its kernel
 * descriptor by address, then asks the kernel for queue sizes and options on that descriptor.
 * SilentPeer supplies the far end with plain POSIX calls. Its constructor opens the listener that
 * Accept and Capacity rely on, and descriptors handed out by Accept and Connect stay in accepted_
 * until the destructor closes them. Failures come back as -1, or 0 from Capacity, so the asserting
 * is left to the tests.
 */
#include "tests/platform/sockets/KernelSide.h"
#include "platform/sockets/Posix.h"  // WinSock's values as ws::..., then the POSIX headers

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace sockettest {

namespace {

using Clock = std::chrono::steady_clock;

// Both structures hold port and address in network byte order, so the raw values compare directly.
// The family is not compared; the caller checks it.
bool SameAddress(const ::sockaddr_in& a, const win32::sockaddr_in& b)
{
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

bool WaitFor(int fd, short events, int ms)
{
    ::pollfd p{fd, events, 0};
    // An error or hang-up on the descriptor also counts as 1, so true means the next call has
    // something to report, not that it will succeed. A time-out (0) and a failed poll (-1) both
    // give false.
    return ::poll(&p, 1, ms) == 1;
}

}  // namespace

int KernelDescriptorOf(win32::SOCKET s)
{
    win32::sockaddr_in local{}, peer{};
    int length = sizeof(local);
    if (win32::getsockname(s, reinterpret_cast<win32::sockaddr*>(&local), &length) != 0) {
        return -1;
    }
    length = sizeof(peer);
    if (win32::getpeername(s, reinterpret_cast<win32::sockaddr*>(&peer), &length) != 0) {
        return -1;
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        ::sockaddr_in a{}, b{};
        socklen_t size = sizeof(a);
        if (::getsockname(fd, reinterpret_cast<::sockaddr*>(&a), &size) != 0 || a.sin_family != AF_INET) {
            continue;
        }
        size = sizeof(b);
        // Both addresses are needed: an accepted socket shares its local address with the
        // listener, and when both ends live in this process they hold the same two addresses
        // swapped.
        if (::getpeername(fd, reinterpret_cast<::sockaddr*>(&b), &size) == 0 && SameAddress(a, local) &&
            SameAddress(b, peer)) {
            return fd;
        }
    }
    return -1;
}

// Counts bytes still queued here as well as those sent but unacknowledged. Zero means the peer's
// kernel has everything, not that its program has read it.
int UnacknowledgedBytes(int fd)
{
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

int KernelNoDelay(int fd)
{
    int v = 0;
    socklen_t size = sizeof(v);
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &size) == 0 ? v : -1;
}

int WaitingBytes(int fd)
{
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

SilentPeer::SilentPeer()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Accepted connections inherit the small buffer, and with it a small window.
    int size = 2048;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    // The port is left 0, so the kernel picks a free one and getsockname reads it back. If a step
    // fails, port_ stays 0.
    if (::bind(listener_, reinterpret_cast<::sockaddr*>(&a), sizeof(a)) == 0 && ::listen(listener_, 5) == 0 &&
        ::getsockname(listener_, reinterpret_cast<::sockaddr*>(&a), &length) == 0) {
        port_ = ntohs(a.sin_port);
    }
}

SilentPeer::~SilentPeer()
{
    // Callers must not close these themselves: the number could by then belong to another file,
    // which would be closed here.
    for (int fd : accepted_) {
        ::close(fd);
    }
    ::close(listener_);
}

int SilentPeer::Keep(int fd)
{
    if (fd >= 0) {
        accepted_.push_back(fd);
    }
    return fd;
}

int SilentPeer::Accept()
{
    if (!WaitFor(listener_, POLLIN, 5000)) {
        return -1;
    }
    return Keep(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
}

int SilentPeer::Connect(win32::u_short port)
{
    // Kept before connecting, so the destructor also closes the descriptor of a failed connect.
    int fd = Keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int size = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<::sockaddr*>(&a), sizeof(a)) == 0 ? fd : -1;
}

// Both branches produce a non-blocking sender and a small-buffered receiver; they differ in which
// side opens the connection.
int SilentPeer::Capacity(bool connecting)
{
    int sender = -1;
    int receiver = -1;
    if (connecting) {
        // A plain listener of its own sends to a connection made like Connect's.
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(a);
        if (::bind(listener, reinterpret_cast<::sockaddr*>(&a), sizeof(a)) == 0 && ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<::sockaddr*>(&a), &length) == 0) {
            receiver = Connect(ntohs(a.sin_port));
            if (receiver >= 0 && WaitFor(listener, POLLIN, 5000)) {
                sender = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            }
        }
        ::close(listener);
    } else {
        sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(sender, reinterpret_cast<::sockaddr*>(&a), sizeof(a));
        // A non-blocking connect normally returns before the handshake ends; POLLOUT tells when it
        // is over.
        WaitFor(sender, POLLOUT, 5000);
        receiver = Accept();
    }
    int taken = 0;
    if (sender >= 0 && receiver >= 0) {
        // Send until the kernel queues no more, then wait until what reaches the peer stops growing.
        static char chunk[65536];
        // The sender is non-blocking, so a full send buffer ends this loop with an error instead
        // of hanging.
        while (::send(sender, chunk, sizeof(chunk), MSG_NOSIGNAL) > 0) {
        }
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        int last = -1;
        // Two equal readings 200 ms apart end the wait: 0, 2000, 2000 stops at the third with
        // taken at 2000. A failed reading equals the initial -1 and stops at once, which gives 0
        // below.
        while ((taken = WaitingBytes(receiver)) != last && Clock::now() < deadline) {
            last = taken;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    ::close(sender);
    return taken > 0 ? taken : 0;
}

std::string SilentPeer::ReadToEnd(int fd, bool& orderly)
{
    std::string bytes;
    orderly = false;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    char chunk[4096];
    while (Clock::now() < deadline) {
        // Short waits let the loop check the overall deadline even when nothing arrives.
        if (!WaitFor(fd, POLLIN, 100)) {
            continue;
        }
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) {
            bytes.append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            orderly = true;
            break;
        } else if (errno != EAGAIN && errno != EINTR) {
            // Any other error, such as a reset, ends the reading with orderly still false and the
            // bytes so far returned.
            break;
        }
    }
    return bytes;
}

}  // namespace sockettest
