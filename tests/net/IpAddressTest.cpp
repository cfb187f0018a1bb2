// IpAddress text and records, the host look-up of every family, and a TcpSocket listener
// and origin connection of the IPv6 family on ::1.
#include "net/IpAddress.h"
#include "net/HostLookup.h"
#include "net/TcpSocket.h"
#include "tests/platform/sockets/SocketTestSupport.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace sockettest;

class IpAddressTest : public WinSockTest { };

IpAddress Parsed(const char* text)
{
    IpAddress a;
    EXPECT_EQ(a.Parse(text), 1) << text;
    return a;
}

std::vector<std::string> Texts(const std::vector<IpAddress>& addresses)
{
    std::vector<std::string> texts;
    for (const IpAddress& a : addresses) {
        texts.push_back(a.Text());
    }
    return texts;
}

TEST_F(IpAddressTest, LiteralsParseAndPrint)
{
    struct Case {
        const char* text;
        int parses;
        int family;
        const char* withPort;  // at port 8080
        int loopback;
        int unspecified;
    };
    const Case cases[] = {
        {"127.0.0.1", 1, win32::AF_INET, "127.0.0.1:8080", 1, 0},
        {"127.9.9.9", 1, win32::AF_INET, "127.9.9.9:8080", 1, 0},
        {"0.0.0.0", 1, win32::AF_INET, "0.0.0.0:8080", 0, 1},
        {"192.168.1.5", 1, win32::AF_INET, "192.168.1.5:8080", 0, 0},
        {"::1", 1, win32::AF_INET6, "[::1]:8080", 1, 0},
        {"::", 1, win32::AF_INET6, "[::]:8080", 0, 1},
        {"2001:DB8::1", 1, win32::AF_INET6, "[2001:db8::1]:8080", 0, 0},
        {"127.1", 0, 0, nullptr, 0, 0},
        {"010.0.0.1", 0, 0, nullptr, 0, 0},
        {"[::1]", 0, 0, nullptr, 0, 0},
        {"::1%lo", 0, 0, nullptr, 0, 0},
        {"localhost", 0, 0, nullptr, 0, 0},
        {"", 0, 0, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        IpAddress a;
        ASSERT_EQ(a.Parse(c.text), c.parses) << c.text;
        if (c.parses == 0) {
            continue;
        }
        EXPECT_EQ(a.family, c.family) << c.text;
        EXPECT_EQ(a.WithPort(8080), c.withPort);
        EXPECT_EQ(a.IsLoopback(), c.loopback) << c.text;
        EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.text;
    }
    EXPECT_EQ(Parsed("::ffff:127.0.0.1").Unmapped(), Parsed("127.0.0.1"));
    EXPECT_EQ(Parsed("::1").Unmapped(), Parsed("::1"));
    EXPECT_FALSE(Parsed("::ffff:127.0.0.1") == Parsed("127.0.0.1"));
    EXPECT_EQ(IpAddress::V4(win32::htonl(0x7F000001)), Parsed("127.0.0.1"));
}

TEST_F(IpAddressTest, RecordsCarryAddressAndPort)
{
    for (const char* text : {"127.0.0.1", "::1", "2001:db8::7"}) {
        const IpAddress a = Parsed(text);
        win32::sockaddr_storage record;
        const int length = a.ToRecord(8002, record);
        EXPECT_EQ(length, a.IsV6() != 0 ? 28 : 16);
        IpAddress back;
        int port = 0;
        ASSERT_EQ(back.FromRecord(reinterpret_cast<const win32::sockaddr*>(&record), length, &port), 1);
        EXPECT_EQ(back, a);
        EXPECT_EQ(port, 8002);
        EXPECT_EQ(back.FromRecord(reinterpret_cast<const win32::sockaddr*>(&record), length - 1), 0)
            << "a record cut short";
    }
}

TEST_F(IpAddressTest, NumericHostsAreTakenWithoutALookUp)
{
    std::vector<IpAddress> found;
    int error = -1;
    ASSERT_EQ(LookUpHost("127.0.0.1", found, &error), 1);
    EXPECT_THAT(Texts(found), testing::ElementsAre("127.0.0.1"));
    EXPECT_EQ(error, 0);
    // Dotted text as inet_addr reads it, as for IPv4 hosts before.
    ASSERT_EQ(LookUpHost("127.1", found, &error), 1);
    EXPECT_THAT(Texts(found), testing::ElementsAre("127.0.0.1"));
    ASSERT_EQ(LookUpHost("::1", found, &error), 1);
    EXPECT_THAT(Texts(found), testing::ElementsAre("::1"));
    ASSERT_EQ(LookUpHost("::ffff:127.0.0.2", found, &error), 1);
    EXPECT_THAT(Texts(found), testing::ElementsAre("127.0.0.2"));
    EXPECT_EQ(FamiliesText(found), "IPv4");

    EXPECT_EQ(LookUpHost("no-such-host.invalid", found, &error), 0);
    EXPECT_TRUE(found.empty());
    EXPECT_THAT(error, testing::AnyOf(win32::WSAHOST_NOT_FOUND, win32::WSATRY_AGAIN));
}

TEST_F(IpAddressTest, NamesGiveEveryFamilyInTheResolversOrder)
{
    if (std::getenv("ZORVAN_TEST_HOSTS") == nullptr) {
        GTEST_SKIP() << "the tests' hosts file is not in place (scripts/test.sh mounts it)";
    }
    std::vector<IpAddress> found;
    int error = 0;
    ASSERT_EQ(LookUpHost("dual.zorvan.test", found, &error), 1);
    EXPECT_THAT(Texts(found), testing::ElementsAre("::1", "127.0.0.1"));
    EXPECT_EQ(FamiliesText(found), "IPv6 or IPv4");
    ASSERT_EQ(LookUpHost("localhost", found, &error), 1);
    EXPECT_THAT(Texts(found), testing::ElementsAre("::1", "127.0.0.1"));
    ASSERT_EQ(LookUpHost("v6.zorvan.test", found, &error), 1);
    EXPECT_THAT(Texts(found), testing::ElementsAre("::1"));
    EXPECT_EQ(FamiliesText(found), "IPv6");
}

TEST_F(IpAddressTest, ATcpSocketListensAndConnectsOverIpv6)
{
    TcpSocket listener;
    listener.SetBindAddress(Parsed("::1"));
    ASSERT_NE(listener.Create(), win32::INVALID_SOCKET);
    win32::u_short bound = 1;
    ASSERT_EQ(listener.BindRange(0, 0, bound), 0);
    ASSERT_EQ(win32::listen(listener.Handle(), listener.backlog), 0);
    win32::sockaddr_storage name;
    int length = sizeof name;
    ASSERT_EQ(win32::getsockname(listener.Handle(), reinterpret_cast<win32::sockaddr*>(&name), &length), 0);
    IpAddress at;
    int port = 0;
    ASSERT_EQ(at.FromRecord(reinterpret_cast<win32::sockaddr*>(&name), length, &port), 1);
    EXPECT_EQ(at.Text(), "::1");

    // The way a session makes an origin connection: create, bind to any local address
    // of the family, set the peer and the port, connect to the record.
    TcpSocket origin;
    origin.SetRemoteAddress(Parsed("::1"));
    ASSERT_NE(origin.Create(), win32::INVALID_SOCKET);
    win32::sockaddr_storage local;
    const int localLength = origin.GetBindRecord(local);
    EXPECT_EQ(localLength, 28);
    ASSERT_EQ(win32::bind(origin.Handle(), reinterpret_cast<win32::sockaddr*>(&local), localLength), 0);
    origin.service.SetPort(port, 0);
    win32::sockaddr_storage remote;
    const int remoteLength = origin.GetRemoteRecord(remote);
    ASSERT_EQ(win32::connect(origin.Handle(), reinterpret_cast<win32::sockaddr*>(&remote), remoteLength), 0)
        << win32::WSAGetLastError();

    std::unique_ptr<TcpSocket> accepted = listener.Accept();
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->family, win32::AF_INET6);
    EXPECT_EQ(accepted->RemoteAddress().Text(), "::1");
    ASSERT_EQ(origin.SendAll("v6", 2), 2);
    char got[2];
    EXPECT_EQ(accepted->Recv(got, 2), 2);
}

}  // namespace
