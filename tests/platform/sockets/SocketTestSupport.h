// Loopback helpers for the socket tests: a started WinSock, listeners on 127.0.0.1 with a
// port of the kernel's choice, connected pairs, and a run of a blocking call on a thread
// that another thread ends by closing the socket.
#pragma once

#include "platform/sockets/WinSock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace sockettest {

using Clock = std::chrono::steady_clock;

class WinSockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        win32::WSADATA data;
        ASSERT_EQ(win32::WSAStartup(0x0101, &data), 0);
    }
    void TearDown() override { win32::WSACleanup(); }
};

// Closes its SOCKET when it goes out of scope (an already closed one is fine).
struct Sock {
    win32::SOCKET s = win32::INVALID_SOCKET;
    Sock() = default;
    explicit Sock(win32::SOCKET v) : s(v) { }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    ~Sock() { Close(); }
    int Close()
    {
        int r = s == win32::INVALID_SOCKET ? 0 : win32::closesocket(s);
        s = win32::INVALID_SOCKET;
        return r;
    }
    operator win32::SOCKET() const { return s; }
};

inline win32::sockaddr_in Loopback(win32::u_short port, win32::u_long hostOrderAddress = 0x7F000001)
{
    win32::sockaddr_in a{};
    a.sin_family = win32::AF_INET;
    a.sin_port = win32::htons(port);
    a.sin_addr.s_addr = win32::htonl(hostOrderAddress);
    return a;
}

inline win32::sockaddr* AsAddress(win32::sockaddr_in& a)
{
    return reinterpret_cast<win32::sockaddr*>(&a);
}

inline win32::u_short LocalPort(win32::SOCKET s)
{
    win32::sockaddr_in a{};
    int length = sizeof(a);
    if (win32::getsockname(s, AsAddress(a), &length) != 0) {
        return 0;
    }
    return win32::ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 and a port chosen by the kernel.
inline win32::SOCKET Listener(win32::u_short* port, int backlog = 5)
{
    win32::SOCKET s = win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0);
    win32::sockaddr_in a = Loopback(0);
    if (s == win32::INVALID_SOCKET || win32::bind(s, AsAddress(a), sizeof(a)) != 0 || win32::listen(s, backlog) != 0) {
        ADD_FAILURE() << "listener: error " << win32::WSAGetLastError();
    }
    *port = LocalPort(s);
    return s;
}

inline win32::SOCKET ConnectTo(win32::u_short port)
{
    win32::SOCKET s = win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0);
    win32::sockaddr_in a = Loopback(port);
    if (win32::connect(s, AsAddress(a), sizeof(a)) != 0) {
        ADD_FAILURE() << "connect: error " << win32::WSAGetLastError();
    }
    return s;
}

// Two connected ends on loopback.
struct Pair {
    Sock client;
    Sock server;
    Pair()
    {
        win32::u_short port;
        Sock listener(Listener(&port));
        client.s = ConnectTo(port);
        server.s = win32::accept(listener, nullptr, nullptr);
        EXPECT_NE(server.s, win32::INVALID_SOCKET);
    }
};

inline int OpenDescriptorCount()
{
    int n = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// Runs `blockingCall` on its own thread, lets it block, closes `s` from this thread, and
// returns how long the call took to return after the close. A call that returned before
// the close or that does not return within 10 s fails the test (the second ends the
// process: the thread cannot be joined).
inline double SecondsToWakeAfterClose(win32::SOCKET s, std::function<void()> blockingCall, int blockMs = 300)
{
    std::atomic<bool> returned{false};
    std::packaged_task<void()> task([&] {
        blockingCall();
        returned = true;
    });
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    std::this_thread::sleep_for(std::chrono::milliseconds(blockMs));
    EXPECT_FALSE(returned.load()) << "the call returned before the socket was closed";
    Clock::time_point closed = Clock::now();
    EXPECT_EQ(win32::closesocket(s), 0);
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "a blocked call was not woken by closesocket\n");
        std::abort();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - closed).count();
    worker.join();
    return seconds;
}

}  // namespace sockettest
