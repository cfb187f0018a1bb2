// Socket options, addresses, and the failures a peer or a taken port cause.
#include "tests/platform/sockets/KernelSide.h"
#include "tests/platform/sockets/SocketTestSupport.h"

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sockettest;

class SocketCalls : public WinSockTest { };

TEST_F(SocketCalls, LingerIsTranslatedFromTwoSixteenBitFields)
{
    Sock s(win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0));
    win32::linger on{1, 60};
    ASSERT_EQ(win32::setsockopt(s, win32::SOL_SOCKET, win32::SO_LINGER, reinterpret_cast<const char*>(&on), sizeof(on)),
              0);
    win32::linger read{0, 0};
    int length = sizeof(read);
    ASSERT_EQ(win32::getsockopt(s, win32::SOL_SOCKET, win32::SO_LINGER, reinterpret_cast<char*>(&read), &length), 0);
    EXPECT_EQ(read.l_onoff, 1);
    EXPECT_EQ(read.l_linger, 60);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(win32::setsockopt(s, win32::SOL_SOCKET, win32::SO_LINGER, reinterpret_cast<const char*>(&on), 2),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEFAULT);
    EXPECT_EQ(win32::setsockopt(s, win32::SOL_SOCKET, 0x7777, reinterpret_cast<const char*>(&on), 4),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAENOPROTOOPT);
}

int SetSendTimeLimit(win32::SOCKET s, win32::DWORD milliseconds)
{
    return win32::setsockopt(s, win32::SOL_SOCKET, win32::SO_SNDTIMEO, reinterpret_cast<const char*>(&milliseconds),
                             sizeof milliseconds);
}

// The send time limit as read back; -1 when it cannot be read as a DWORD.
long long SendTimeLimit(win32::SOCKET s)
{
    win32::DWORD read = 0;
    int length = sizeof read;
    if (win32::getsockopt(s, win32::SOL_SOCKET, win32::SO_SNDTIMEO, reinterpret_cast<char*>(&read), &length) != 0 ||
        length != 4) {
        return -1;
    }
    return read;
}

// A send time limit is milliseconds, read back as set; a send to a peer that reads nothing
// fails with a time-out once the buffers are full, and the socket still works after it.
TEST_F(SocketCalls, ASendTimeLimitEndsASendThePeerDoesNotTake)
{
    Pair pair;
    const win32::DWORD limit = 200;
    ASSERT_EQ(SetSendTimeLimit(pair.server, limit), 0);
    EXPECT_EQ(SendTimeLimit(pair.server), limit);
    EXPECT_EQ(
        win32::setsockopt(pair.server, win32::SOL_SOCKET, win32::SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), 2),
        win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEFAULT);

    // The loopback buffers take some megabytes; the peer never reads them.
    std::vector<char> chunk(1 << 20, 'x');
    int result = 0;
    long long sent = 0;
    for (int i = 0; i < 256 && result != win32::SOCKET_ERROR; ++i) {
        result = win32::send(pair.server, chunk.data(), static_cast<int>(chunk.size()), 0);
        sent += result > 0 ? result : 0;
    }
    ASSERT_EQ(result, win32::SOCKET_ERROR) << sent << " bytes went out to a peer that reads nothing";
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAETIMEDOUT);

    char first[4] = {};
    ASSERT_EQ(win32::recv(pair.client, first, sizeof first, 0), 4);
    EXPECT_EQ(std::string(first, 4), "xxxx");
}

// A connect whose SYN is never answered (the listener's queue is full) ends at the
// socket's send time limit instead of the system's minutes.
TEST_F(SocketCalls, ASendTimeLimitBoundsAConnectThatIsNeverAnswered)
{
    win32::u_short port;
    Sock listener(Listener(&port, 0));
    Sock first(ConnectTo(port));
    Sock s(win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0));
    const win32::DWORD limit = 300;
    ASSERT_EQ(SetSendTimeLimit(s, limit), 0);
    EXPECT_EQ(SendTimeLimit(s), limit);
    win32::sockaddr_in a = Loopback(port);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(win32::connect(s, AsAddress(a), sizeof a), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAETIMEDOUT);
    // Never shorter: a caller that splits one bound over several addresses
    // must find it used up.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(limit));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

// The limit counts from the last byte the peer took: a peer that reads a little now and
// then keeps the sender going, although the kernel would wake a blocked send only once a
// third of its megabytes of buffer were free; once the peer stops, the send times out.
TEST_F(SocketCalls, ASendTimeLimitCountsFromTheLastByteThePeerTook)
{
    Pair pair;
    const win32::DWORD limit = 1500;
    ASSERT_EQ(SetSendTimeLimit(pair.server, limit), 0);
    std::atomic<bool> failed{false};
    std::atomic<int> error{0};
    std::thread sender([&] {
        std::vector<char> chunk(64 * 1024, 's');
        while (win32::send(pair.server, chunk.data(), static_cast<int>(chunk.size()), 0) > 0) {
        }
        error = win32::WSAGetLastError();
        failed = true;
    });
    // A few kilobytes every 50 ms for three times the limit: far less than a third of the buffer.
    std::vector<char> bytes(4 * 1024);
    const auto slowEnd = Clock::now() + std::chrono::milliseconds(3 * limit);
    while (Clock::now() < slowEnd && !failed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GT(win32::recv(pair.client, bytes.data(), static_cast<int>(bytes.size()), 0), 0);
    }
    EXPECT_FALSE(failed.load()) << "the send timed out while the peer was reading";
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!failed && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!failed) {
        pair.server.Close();  // ends the send, so the thread can be joined
    }
    sender.join();
    EXPECT_EQ(error.load(), win32::WSAETIMEDOUT);
}

int NoDelayOption(win32::SOCKET s)
{
    int v = -1;
    int length = sizeof(v);
    if (win32::getsockopt(s, win32::IPPROTO_TCP, win32::TCP_NODELAY, reinterpret_cast<char*>(&v), &length) != 0 ||
        length != 4) {
        return -1;
    }
    return v;
}

int SetNoDelay(win32::SOCKET s, int on)
{
    return win32::setsockopt(s, win32::IPPROTO_TCP, win32::TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof(on));
}

// Stream sockets send without Nagle's delay underneath, made and accepted alike, while the
// option reads as WinSock's default until the caller sets it; a caller's setting is honoured.
TEST_F(SocketCalls, NagleIsOffUnderneathAndTheOptionReadsAsTheCallerSetIt)
{
    Pair pair;
    for (win32::SOCKET s : {pair.client.s, pair.server.s}) {
        EXPECT_EQ(KernelNoDelay(KernelDescriptorOf(s)), 1);
        EXPECT_EQ(NoDelayOption(s), 0);
    }
    int fd = KernelDescriptorOf(pair.client);
    ASSERT_EQ(SetNoDelay(pair.client, 1), 0);
    EXPECT_EQ(NoDelayOption(pair.client), 1);
    EXPECT_EQ(KernelNoDelay(fd), 1);
    ASSERT_EQ(SetNoDelay(pair.client, 0), 0);
    EXPECT_EQ(NoDelayOption(pair.client), 0);
    EXPECT_EQ(KernelNoDelay(fd), 0);

    // An accepted socket takes its listener's setting.
    win32::u_short port;
    Sock listener(Listener(&port));
    ASSERT_EQ(SetNoDelay(listener, 0), 0);
    Sock client(ConnectTo(port));
    Sock server(win32::accept(listener, nullptr, nullptr));
    EXPECT_EQ(NoDelayOption(server), 0);
    EXPECT_EQ(KernelNoDelay(KernelDescriptorOf(server)), 0);
    EXPECT_EQ(KernelNoDelay(KernelDescriptorOf(client)), 1);
}

// Linger on with no time makes close reset the connection: the peer's recv then fails
// with a reset, and a send to it never raises SIGPIPE.
TEST_F(SocketCalls, APeerResetGivesErrorsAndNoSignal)
{
    Pair pair;
    win32::linger abortive{1, 0};
    ASSERT_EQ(win32::setsockopt(pair.client, win32::SOL_SOCKET, win32::SO_LINGER,
                                reinterpret_cast<const char*>(&abortive), sizeof(abortive)),
              0);
    ASSERT_EQ(pair.client.Close(), 0);
    char byte;
    EXPECT_EQ(win32::recv(pair.server, &byte, 1, 0), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAECONNRESET);
    std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test process
    int result = 0;
    for (int i = 0; i < 10 && result != win32::SOCKET_ERROR; ++i) {
        result = win32::send(pair.server, "abc", 3, 0);
    }
    EXPECT_EQ(result, win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAECONNRESET);
}

TEST_F(SocketCalls, RecvAfterAnOrderlyCloseReturnsZero)
{
    Pair pair;
    ASSERT_EQ(win32::send(pair.client, "hi", 2, 0), 2);
    pair.client.Close();
    char buffer[8];
    EXPECT_EQ(win32::recv(pair.server, buffer, sizeof(buffer), 0), 2);
    EXPECT_EQ(win32::recv(pair.server, buffer, sizeof(buffer), 0), 0);
}

// Shutting the sending direction is a half-close: the peer reads the end of the stream and
// can still send back on the same connection.
TEST_F(SocketCalls, ShutdownOfTheSendingDirectionLeavesTheOtherOpen)
{
    Pair pair;
    ASSERT_EQ(win32::send(pair.client, "hi", 2, 0), 2);
    ASSERT_EQ(win32::shutdown(pair.client, win32::SD_SEND), 0);
    char buffer[8];
    EXPECT_EQ(win32::recv(pair.server, buffer, sizeof(buffer), 0), 2);
    EXPECT_EQ(win32::recv(pair.server, buffer, sizeof(buffer), 0), 0);
    ASSERT_EQ(win32::send(pair.server, "back", 4, 0), 4);
    EXPECT_EQ(win32::recv(pair.client, buffer, sizeof(buffer), 0), 4);
    EXPECT_EQ(win32::send(pair.client, "x", 1, 0), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::shutdown(pair.client, 7), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEINVAL);
    pair.client.Close();
    EXPECT_EQ(win32::shutdown(pair.client, win32::SD_BOTH), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAENOTSOCK);
}

TEST_F(SocketCalls, AcceptAndGetsocknameReportWinSockRecords)
{
    win32::u_short port;
    Sock listener(Listener(&port));
    EXPECT_NE(port, 0);
    Sock client(ConnectTo(port));
    win32::sockaddr_in peer{};
    int length = sizeof(peer);
    Sock server(win32::accept(listener, AsAddress(peer), &length));
    ASSERT_NE(server.s, win32::INVALID_SOCKET);
    EXPECT_EQ(length, 16);
    EXPECT_EQ(peer.sin_family, win32::AF_INET);
    EXPECT_EQ(peer.sin_addr.s_addr, win32::htonl(0x7F000001));
    EXPECT_EQ(win32::ntohs(peer.sin_port), LocalPort(client));
    win32::sockaddr_in small{};
    int tooShort = 8;
    EXPECT_EQ(win32::getsockname(client, AsAddress(small), &tooShort), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEFAULT);
}

TEST_F(SocketCalls, BindToATakenPortAndConnectToAClosedOneFail)
{
    win32::u_short port;
    Sock listener(Listener(&port));
    Sock other(win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0));
    win32::sockaddr_in taken = Loopback(port);
    EXPECT_EQ(win32::bind(other, AsAddress(taken), sizeof(taken)), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEADDRINUSE);
    listener.Close();
    EXPECT_EQ(win32::connect(other, AsAddress(taken), sizeof(taken)), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAECONNREFUSED);
    win32::sockaddr_in wrongFamily = Loopback(port);
    wrongFamily.sin_family = 99;
    Sock third(win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0));
    EXPECT_EQ(win32::connect(third, AsAddress(wrongFamily), sizeof(wrongFamily)), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEAFNOSUPPORT);
    // An IPv6 record on an IPv4 socket, and one cut short.
    win32::sockaddr_in6 six{};
    six.sin6_family = win32::AF_INET6;
    six.sin6_port = win32::htons(port);
    six.sin6_addr.u.Byte[15] = 1;
    EXPECT_EQ(win32::connect(third, reinterpret_cast<win32::sockaddr*>(&six), sizeof six), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEAFNOSUPPORT);
    EXPECT_EQ(win32::connect(third, reinterpret_cast<win32::sockaddr*>(&six), sizeof(win32::sockaddr_in)),
              win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEFAULT);
}

TEST_F(SocketCalls, AListeningPortCanBeBoundAgainWhileOldConnectionsWait)
{
    win32::u_short port;
    {
        Sock listener(Listener(&port));
        Sock client(ConnectTo(port));
        Sock server(win32::accept(listener, nullptr, nullptr));
        server.Close();  // the server side closes first and keeps TIME_WAIT
        char byte;
        win32::recv(client, &byte, 1, 0);
    }
    Sock again(win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0));
    win32::sockaddr_in a = Loopback(port);
    EXPECT_EQ(win32::bind(again, AsAddress(a), sizeof(a)), 0);
    EXPECT_EQ(win32::listen(again, 5), 0);
}

TEST_F(SocketCalls, ByteOrder)
{
    EXPECT_EQ(win32::htons(0x1234), 0x3412);
    EXPECT_EQ(win32::ntohs(0x3412), 0x1234);
    EXPECT_EQ(win32::htonl(0x11223344u), 0x44332211u);
    EXPECT_EQ(win32::ntohl(0x44332211u), 0x11223344u);
}

}  // namespace
