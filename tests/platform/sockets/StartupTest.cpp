#include "platform/sockets/WinSock.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/Win32.h"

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

// Runs body as a routine of _beginthreadex and waits for it; returns the system
// thread it ran on.
std::thread::id OnRoutine(std::function<void()> body)
{
    std::thread::id system;
    auto run = [&] {
        system = std::this_thread::get_id();
        body();
    };
    auto entry = [](void* raw) -> unsigned {
        (*static_cast<decltype(run)*>(raw))();
        return 0;
    };
    std::uintptr_t started = win32::_beginthreadex(nullptr, 0, entry, &run, 0, nullptr);
    EXPECT_NE(started, 0u);
    auto handle = reinterpret_cast<win32::HANDLE>(started);
    EXPECT_EQ(win32::WaitForSingleObject(handle, 10000), win32::WAIT_OBJECT_0);
    win32::CloseHandle(handle);
    return system;
}

// A system thread that runs one routine after another: the next routine starts with no
// error and no trace of the earlier one's answers.
TEST(WinSockStartup, ARoutineOnAReusedThreadStartsClean)
{
    win32::WSADATA data;
    ASSERT_EQ(win32::WSAStartup(0x0101, &data), 0);
    win32::SetThreadParkingForTesting(8, 10000);
    win32::hostent* host = nullptr;
    char* text = nullptr;
    std::string found;
    const std::thread::id first = OnRoutine([&] {
        win32::WSASetLastError(win32::WSAECONNRESET);
        host = win32::gethostbyname("127.0.0.9");
        text = win32::inet_ntoa(win32::in_addr{win32::inet_addr("127.0.0.9")});
        found = std::string(host != nullptr ? host->h_name : "") + " " + text;
    });
    ASSERT_EQ(found, "127.0.0.9 127.0.0.9");
    int error = -1;
    std::string name = "?", dotted = "?";
    const std::thread::id second = OnRoutine([&] {
        error = win32::WSAGetLastError();
        name = host->h_name != nullptr ? host->h_name : "";  // the same thread's storage
        dotted = text;
    });
    EXPECT_EQ(second, first) << "not run on the parked thread";
    EXPECT_EQ(error, 0);
    EXPECT_EQ(name, "");
    EXPECT_EQ(dotted, "");
    EXPECT_EQ(win32::WSACleanup(), 0);
}

}  // namespace
