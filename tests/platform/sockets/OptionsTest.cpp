// Socket options, addresses, and the failures a peer or a taken port cause.
#include "tests/platform/sockets/KernelSide.h"
#include "tests/platform/sockets/SocketTestSupport.h"

#include <csignal>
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
