#include "platform/sockets/WinSock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct StartupBehaviourReset {
    ~StartupBehaviourReset() { win32::WSASetStartupBehaviourForTesting(0, 0); }
};

TEST(WinSockStartup, GrantsVersionOneOneAndNeedsOneCleanupPerStartup)
{
    win32::WSADATA data{};
    ASSERT_EQ(win32::WSAStartup(0x0202, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(data.wHighVersion, 0x0101);
    ASSERT_EQ(win32::WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_EQ(win32::WSACleanup(), 0);
    win32::SOCKET s = win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0);
    EXPECT_NE(s, win32::INVALID_SOCKET) << "one start-up is still in effect";
    EXPECT_EQ(win32::closesocket(s), 0);
    EXPECT_EQ(win32::WSACleanup(), 0);
    EXPECT_EQ(win32::WSACleanup(), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSANOTINITIALISED);
}

TEST(WinSockStartup, GrantsALowerVersionAskedFor)
{
    win32::WSADATA data{};
    ASSERT_EQ(win32::WSAStartup(0x0001, &data), 0);  // 1.0
    EXPECT_EQ(data.wVersion, 0x0001);
    EXPECT_EQ(win32::WSACleanup(), 0);
    EXPECT_EQ(win32::WSAStartup(0x0100, &data), win32::WSAVERNOTSUPPORTED);  // 0.1
    EXPECT_EQ(win32::WSAStartup(0x0101, nullptr), win32::WSAEFAULT);
}

TEST(WinSockStartup, NoSocketWithoutStartup)
{
    EXPECT_EQ(win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0), win32::INVALID_SOCKET);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSANOTINITIALISED);
}

TEST(WinSockStartup, TestsCanMakeItFailOrGrantAnotherVersion)
{
    StartupBehaviourReset reset;
    win32::WSADATA data{};
    win32::WSASetStartupBehaviourForTesting(win32::WSASYSNOTREADY, 0);
    EXPECT_EQ(win32::WSAStartup(0x0101, &data), win32::WSASYSNOTREADY);
    EXPECT_EQ(win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0), win32::INVALID_SOCKET);
    EXPECT_EQ(win32::WSACleanup(), win32::SOCKET_ERROR) << "a failed start-up needs no clean-up";

    win32::WSASetStartupBehaviourForTesting(0, 0x0001);
    ASSERT_EQ(win32::WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0001);
    EXPECT_EQ(win32::WSACleanup(), 0);
}

TEST(WinSockStartup, LastErrorBelongsToTheThread)
{
    win32::WSASetLastError(win32::WSAEINVAL);
    std::thread([] {
        EXPECT_EQ(win32::WSAGetLastError(), 0);
        win32::WSASetLastError(win32::WSAECONNRESET);
    }).join();
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEINVAL);
}

}  // namespace
