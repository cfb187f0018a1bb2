// select over WinSock's fd_set, built on poll.
#include "tests/platform/sockets/SocketTestSupport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace sockettest;

// Puts loopback sockets into fd_sets and checks both what select returns and which members it
// leaves behind. The fixture it extends starts WinSock before a test and cleans it up afterwards,
// so the tests go straight to making connected pairs. Readiness is produced by sending a byte or
// closing the peer. The cases cover timeouts, several threads waiting at once, rejected arguments
// and descriptor numbers past 1024. The last of these changes the process-wide descriptor limit
// and puts it back.
class Select : public WinSockTest { };

// Builds a new set on every call because select overwrites its sets with the ready members. With
// one member the result is 1 when readable, 0 on timeout or SOCKET_ERROR. WinSock ignores the
// first argument.
int SelectRead(win32::SOCKET s, const win32::timeval* timeout)
{
    win32::fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    return win32::select(0, &set, nullptr, nullptr, timeout);
}

TEST_F(Select, ReportsOnlyTheReadyMembers)
{
    Pair quiet, busy;
    ASSERT_EQ(win32::send(busy.client, "x", 1, 0), 1);
    win32::fd_set reads, writes;
    FD_ZERO(&reads);
    FD_SET(quiet.server, &reads);
    FD_SET(busy.server, &reads);
    FD_ZERO(&writes);
    FD_SET(quiet.client, &writes);
    win32::timeval limit{2, 0};
    // The result adds up both sets: busy.server is readable and quiet.client is writable, which
    // makes 2. quiet.server is removed from reads, so the survivor moves to slot 0.
    EXPECT_EQ(win32::select(0, &reads, &writes, nullptr, &limit), 2);
    ASSERT_EQ(reads.fd_count, 1u);
    EXPECT_EQ(reads.fd_array[0], busy.server.s);
    EXPECT_TRUE(FD_ISSET(quiet.client, &writes));
}

TEST_F(Select, TimesOutWithZeroAndReportsAClosedPeerAsReadable)
{
    Pair pair;
    win32::timeval limit{0, 200000};
    Clock::time_point start = Clock::now();
    EXPECT_EQ(SelectRead(pair.server, &limit), 0);
    // The limit is 200000 microseconds, or 0.2 s; the bound of 0.19 s leaves a little room for
    // timer rounding.
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 0.19);
    pair.client.Close();
    win32::timeval patient{5, 0};
    // The end of the stream counts as readable, since recv would return 0 without blocking.
    EXPECT_EQ(SelectRead(pair.server, &patient), 1);
}

// Waiters at once: one looks without sleeping, the others sleep in the kernel; each
// sees its own bytes, whether they come at once or after the first look has ended.
TEST_F(Select, WaitersAtOnceEachSeeTheirOwnBytes)
{
    constexpr int Waiters = 6;
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < Waiters; ++i) {
        pairs.push_back(std::make_unique<Pair>());
    }
    std::atomic<int> waiting{0};
    // -2 is no result of select, so a slot that was never filled stands out. Both vectors get
    // their full size before the threads start, so threads write separate elements without a lock.
    std::vector<int> results(Waiters, -2);
    std::vector<char> seen(Waiters, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < Waiters; ++i) {
        threads.emplace_back([&, i] {
            win32::timeval limit{10, 0};
            // Counted before select is entered, so the spin below proves only that the threads are
            // about to wait.
            waiting.fetch_add(1);
            results[i] = SelectRead(pairs[i]->server, &limit);
            win32::recv(pairs[i]->server, &seen[i], 1, 0);
        });
    }
    while (waiting.load() < Waiters) {
        std::this_thread::yield();
    }
    // Half at once, half after every look without sleeping is over.
    for (int i = 0; i < Waiters; ++i) {
        if (i == Waiters / 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Waiter 0 gets 'a' and waiter 5 gets 'f', so a byte that reached the wrong waiter would
        // show in seen.
        const char byte = static_cast<char>('a' + i);
        ASSERT_EQ(win32::send(pairs[i]->client, &byte, 1, 0), 1);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < Waiters; ++i) {
        EXPECT_EQ(results[i], 1) << i;
        EXPECT_EQ(seen[i], 'a' + i) << i;
    }
}

TEST_F(Select, RejectsEmptySetsAndNegativeTimes)
{
    Pair pair;
    win32::fd_set empty;
    FD_ZERO(&empty);
    // With no members and no timeout nothing could ever end the wait, so the call has to fail at
    // once.
    EXPECT_EQ(win32::select(0, &empty, nullptr, nullptr, nullptr), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEINVAL);
    win32::timeval negative{-1, 0};
    EXPECT_EQ(SelectRead(pair.server, &negative), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEINVAL);
}

TEST_F(Select, WorksOnDescriptorsNumberedAbove1024)
{
    // A POSIX fd_set is a bitmap of 1024 descriptors, while poll takes descriptor numbers of any
    // size. 1100 lies clearly beyond the bitmap.
    constexpr int Floor = 1100;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Reaching the floor takes a limit of at least 1164: 1100 numbers to fill and 64 to spare for
    // the sockets. The soft limit cannot be raised above the hard one, hence the skip.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < Floor + 64) {
        GTEST_SKIP() << "the descriptor limit is too low to reach " << Floor;
    }
    rlimit raised = limit;
    if (raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur < Floor + 64) {
        raised.rlim_cur = Floor + 64;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // Occupy every descriptor number below the floor, so the sockets get higher ones.
    std::vector<int> fillers;
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    // F_DUPFD_CLOEXEC with 0 returns the lowest free number, so the gaps fill from below until a
    // number reaches the floor or the call fails.
    for (int fd; (fd = fcntl(devNull, F_DUPFD_CLOEXEC, 0)) >= 0 && fd < Floor;) {
        fillers.push_back(fd);
    }
    // Confirms that the lowest free number is now at least 1100, which then holds for the sockets
    // of the pair too.
    int probe = fcntl(devNull, F_DUPFD_CLOEXEC, 0);
    EXPECT_GE(probe, Floor);
    close(probe);
    {
        Pair pair;
        win32::timeval shortWait{0, 100000};
        EXPECT_EQ(SelectRead(pair.server, &shortWait), 0);
        ASSERT_EQ(win32::send(pair.client, "y", 1, 0), 1);
        win32::timeval wait{5, 0};
        EXPECT_EQ(SelectRead(pair.server, &wait), 1);
        char byte = 0;
        EXPECT_EQ(win32::recv(pair.server, &byte, 1, 0), 1);
        EXPECT_EQ(byte, 'y');
    }
    for (int fd : fillers) {
        close(fd);
    }
    close(devNull);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
