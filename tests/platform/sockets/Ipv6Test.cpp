// IPv6 sockets and the look-ups of every family: records of 28 bytes through bind, listen,
// accept, connect and the name calls; IPV6_V6ONLY; getaddrinfo, inet_pton and inet_ntop.
// Names are numeric, of the reserved .invalid domain, or of the tests' own hosts file.
#include "tests/platform/sockets/SocketTestSupport.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace sockettest;

class Ipv6 : public WinSockTest { };

win32::sockaddr_in6 Loopback6(win32::u_short port)
{
    win32::sockaddr_in6 a{};
    a.sin6_family = win32::AF_INET6;
    a.sin6_port = win32::htons(port);
    a.sin6_addr.u.Byte[15] = 1;
    return a;
}

win32::sockaddr* AsAddress6(win32::sockaddr_in6& a)
{
    return reinterpret_cast<win32::sockaddr*>(&a);
}

std::string Text6(const win32::in6_addr& a)
{
    char text[win32::INET6_ADDRSTRLEN];
    return win32::inet_ntop(win32::AF_INET6, &a, text, sizeof text) != nullptr ? text : "?";
}

// A listening IPv6 socket on ::1 and a port of the kernel's choice.
win32::SOCKET Listener6(win32::u_short* port)
{
    win32::SOCKET s = win32::socket(win32::AF_INET6, win32::SOCK_STREAM, 0);
    win32::sockaddr_in6 a = Loopback6(0);
    if (s == win32::INVALID_SOCKET || win32::bind(s, AsAddress6(a), sizeof a) != 0 || win32::listen(s, 5) != 0) {
        ADD_FAILURE() << "IPv6 listener: error " << win32::WSAGetLastError();
    }
    win32::sockaddr_in6 bound{};
    int length = sizeof bound;
    EXPECT_EQ(win32::getsockname(s, AsAddress6(bound), &length), 0);
    *port = win32::ntohs(bound.sin6_port);
    return s;
}

// Every address of a look-up as text, in the order given.
std::vector<std::string> Addresses(const char* node, int family = win32::AF_UNSPEC, int flags = 0)
{
    win32::addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = win32::SOCK_STREAM;
    hints.ai_flags = flags;
    win32::addrinfo* list = nullptr;
    std::vector<std::string> found;
    if (win32::getaddrinfo(node, nullptr, &hints, &list) != 0) {
        return found;
    }
    for (win32::addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == win32::AF_INET6) {
            EXPECT_EQ(a->ai_addrlen, sizeof(win32::sockaddr_in6));
            win32::sockaddr_in6 r;
            std::memcpy(&r, a->ai_addr, sizeof r);
            EXPECT_EQ(r.sin6_family, win32::AF_INET6);
            found.push_back(Text6(r.sin6_addr));
        } else {
            EXPECT_EQ(a->ai_family, win32::AF_INET);
            EXPECT_EQ(a->ai_addrlen, sizeof(win32::sockaddr_in));
            win32::sockaddr_in r;
            std::memcpy(&r, a->ai_addr, sizeof r);
            found.push_back(win32::inet_ntoa(r.sin_addr));
        }
        EXPECT_EQ(a->ai_socktype, win32::SOCK_STREAM);
    }
    win32::freeaddrinfo(list);
    return found;
}

TEST_F(Ipv6, ALoopbackConnectionCarriesIpv6RecordsBothWays)
{
    win32::u_short port = 0;
    Sock listener(Listener6(&port));
    ASSERT_NE(port, 0);
    Sock client(win32::socket(win32::AF_INET6, win32::SOCK_STREAM, 0));
    win32::sockaddr_in6 to = Loopback6(port);
    ASSERT_EQ(win32::connect(client, AsAddress6(to), sizeof to), 0) << win32::WSAGetLastError();

    // An IPv4-sized record cannot hold the peer: refused before the connection is taken.
    win32::sockaddr_in small{};
    int smallLength = sizeof small;
    EXPECT_EQ(win32::accept(listener, reinterpret_cast<win32::sockaddr*>(&small), &smallLength), win32::INVALID_SOCKET);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEFAULT);

    win32::sockaddr_in6 peer{};
    int length = sizeof peer;
    Sock server(win32::accept(listener, AsAddress6(peer), &length));
    ASSERT_NE(server.s, win32::INVALID_SOCKET);
    EXPECT_EQ(length, 28);
    EXPECT_EQ(peer.sin6_family, win32::AF_INET6);
    EXPECT_EQ(Text6(peer.sin6_addr), "::1");

    win32::sockaddr_in6 name{};
    length = sizeof name;
    ASSERT_EQ(win32::getpeername(client, AsAddress6(name), &length), 0);
    EXPECT_EQ(win32::ntohs(name.sin6_port), port);
    length = sizeof small;
    EXPECT_EQ(win32::getsockname(client, reinterpret_cast<win32::sockaddr*>(&small), &length), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEFAULT);

    ASSERT_EQ(win32::send(client, "six", 3, 0), 3);
    char got[8] = {};
    EXPECT_EQ(win32::recv(server, got, sizeof got, 0), 3);
    EXPECT_STREQ(got, "six");
}

TEST_F(Ipv6, RecordsOfTheOtherFamilyAreRefused)
{
    Sock six(win32::socket(win32::AF_INET6, win32::SOCK_STREAM, 0));
    win32::sockaddr_in four = Loopback(0);
    EXPECT_EQ(win32::bind(six, AsAddress(four), sizeof four), win32::SOCKET_ERROR);
    win32::sockaddr_in6 cut = Loopback6(0);
    EXPECT_EQ(win32::bind(six, AsAddress6(cut), 16), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEFAULT);
    EXPECT_EQ(win32::socket(99, win32::SOCK_STREAM, 0), win32::INVALID_SOCKET);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEAFNOSUPPORT);
}

// IPv6 sockets carry IPv6 alone by default, so an IPv4 listener can share their port.
TEST_F(Ipv6, AnIpv6SocketIsIpv6OnlyUnlessTold)
{
    // The port chosen for IPv6 may be held on IPv4 by another process of the
    // run; only a port free on IPv4 says anything, so a few are tried.
    int fourBound = -1;
    int fourError = 0;
    for (int attempt = 0; attempt < 5 && fourBound != 0; ++attempt) {
        Sock six(win32::socket(win32::AF_INET6, win32::SOCK_STREAM, 0));
        int only = -1;
        int size = sizeof only;
        ASSERT_EQ(
            win32::getsockopt(six, win32::IPPROTO_IPV6, win32::IPV6_V6ONLY, reinterpret_cast<char*>(&only), &size), 0);
        EXPECT_EQ(only, 1);
        win32::sockaddr_in6 any{};
        any.sin6_family = win32::AF_INET6;
        ASSERT_EQ(win32::bind(six, AsAddress6(any), sizeof any), 0);
        ASSERT_EQ(win32::listen(six, 5), 0);
        win32::sockaddr_in6 bound{};
        int length = sizeof bound;
        ASSERT_EQ(win32::getsockname(six, AsAddress6(bound), &length), 0);
        Sock four(win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0));
        win32::sockaddr_in same = Loopback(win32::ntohs(bound.sin6_port), 0);
        fourBound = win32::bind(four, AsAddress(same), sizeof same);
        fourError = win32::WSAGetLastError();
        if (fourBound != 0 && fourError != win32::WSAEADDRINUSE) {
            break;
        }
    }
    EXPECT_EQ(fourBound, 0) << fourError;
    int only = -1;
    int size = sizeof only;

    Sock dual(win32::socket(win32::AF_INET6, win32::SOCK_STREAM, 0));
    const int off = 0;
    ASSERT_EQ(win32::setsockopt(dual, win32::IPPROTO_IPV6, win32::IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                                sizeof off),
              0);
    size = sizeof only;
    ASSERT_EQ(win32::getsockopt(dual, win32::IPPROTO_IPV6, win32::IPV6_V6ONLY, reinterpret_cast<char*>(&only), &size),
              0);
    EXPECT_EQ(only, 0);
}

TEST_F(Ipv6, TextAndAddressesConvertBothWays)
{
    struct Case {
        int family;
        const char* text;
        int result;
        const char* back;  // as inet_ntop writes it
    };
    const Case cases[] = {
        {win32::AF_INET6, "::1", 1, "::1"},
        {win32::AF_INET6, "2001:DB8:0:0:0:0:0:1", 1, "2001:db8::1"},
        {win32::AF_INET6, "::ffff:127.0.0.1", 1, "::ffff:127.0.0.1"},
        {win32::AF_INET6, "::", 1, "::"},
        {win32::AF_INET6, "[::1]", 0, nullptr},
        {win32::AF_INET6, "zz::1", 0, nullptr},
        {win32::AF_INET6, "1:2:3:4:5:6:7:8:9", 0, nullptr},
        {win32::AF_INET6, "127.0.0.1", 0, nullptr},
        {win32::AF_INET, "127.0.0.1", 1, "127.0.0.1"},
        {win32::AF_INET, "127.1", 0, nullptr},
        {win32::AF_INET, "::1", 0, nullptr},
    };
    for (const Case& c : cases) {
        unsigned char address[16] = {};
        EXPECT_EQ(win32::inet_pton(c.family, c.text, address), c.result) << c.text;
        if (c.back != nullptr) {
            char text[win32::INET6_ADDRSTRLEN];
            ASSERT_NE(win32::inet_ntop(c.family, address, text, sizeof text), nullptr) << c.text;
            EXPECT_STREQ(text, c.back);
        }
    }
    unsigned char address[16] = {};
    EXPECT_EQ(win32::inet_pton(99, "::1", address), -1);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEAFNOSUPPORT);
    char tiny[3];
    address[15] = 1;
    EXPECT_EQ(win32::inet_ntop(win32::AF_INET6, address, tiny, sizeof tiny), nullptr);
}

TEST_F(Ipv6, GetaddrinfoTakesNumericHostsAsTheyStand)
{
    EXPECT_THAT(Addresses("::1"), testing::ElementsAre("::1"));
    EXPECT_THAT(Addresses("127.0.0.1"), testing::ElementsAre("127.0.0.1"));
    EXPECT_THAT(Addresses("::1", win32::AF_INET6, win32::AI_NUMERICHOST), testing::ElementsAre("::1"));

    win32::addrinfo hints{};
    hints.ai_family = win32::AF_UNSPEC;
    hints.ai_socktype = win32::SOCK_STREAM;
    hints.ai_flags = win32::AI_NUMERICHOST;
    win32::addrinfo* list = nullptr;
    EXPECT_EQ(win32::getaddrinfo("localhost", nullptr, &hints, &list), win32::WSAHOST_NOT_FOUND);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAHOST_NOT_FOUND);

    // A service fills in the port.
    hints.ai_flags = 0;
    ASSERT_EQ(win32::getaddrinfo("::1", "8080", &hints, &list), 0);
    win32::sockaddr_in6 r;
    std::memcpy(&r, list->ai_addr, sizeof r);
    EXPECT_EQ(win32::ntohs(r.sin6_port), 8080);
    EXPECT_EQ(list->ai_next, nullptr);
    win32::freeaddrinfo(list);

    hints.ai_family = 99;
    EXPECT_EQ(win32::getaddrinfo("::1", nullptr, &hints, &list), win32::WSAEAFNOSUPPORT);
    hints.ai_family = win32::AF_INET;
    EXPECT_THAT(win32::getaddrinfo("::1", nullptr, &hints, &list),
                testing::AnyOf(win32::WSAHOST_NOT_FOUND, win32::WSANO_DATA));
    EXPECT_EQ(win32::getaddrinfo("::1", nullptr, &hints, nullptr), win32::WSAEFAULT);
    EXPECT_THAT(win32::getaddrinfo("no-such-host.invalid", nullptr, nullptr, &list),
                testing::AnyOf(win32::WSAHOST_NOT_FOUND, win32::WSATRY_AGAIN));
    win32::freeaddrinfo(nullptr);
}

TEST_F(Ipv6, GetaddrinfoGivesEveryFamilyOfANameInTheResolversOrder)
{
    if (std::getenv("ZORVAN_TEST_HOSTS") == nullptr) {
        GTEST_SKIP() << "the tests' hosts file is not in place (scripts/test.sh mounts it)";
    }
    EXPECT_THAT(Addresses("v6.zorvan.test"), testing::ElementsAre("::1"));
    EXPECT_THAT(Addresses("v4.zorvan.test"), testing::ElementsAre("127.0.0.1"));
    // The usual preference puts the IPv6 loopback first.
    const std::vector<std::string> dual = Addresses("dual.zorvan.test");
    ASSERT_GE(dual.size(), 2u);
    EXPECT_EQ(dual.front(), "::1");
    EXPECT_THAT(dual, testing::Contains("127.0.0.1"));
    // The WinSock 1.1 look-up serves IPv4 alone.
    win32::hostent* h = win32::gethostbyname("dual.zorvan.test");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_addrtype, win32::AF_INET);
}

}  // namespace
