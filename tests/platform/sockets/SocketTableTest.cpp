// SOCKET values, their lifetime and the descriptors behind them.
#include "tests/platform/sockets/SocketTestSupport.h"

#include <mutex>
#include <set>
#include <vector>

namespace {

using namespace sockettest;

// Checks that a SOCKET value names one socket for its whole life and means nothing after
// closesocket, even while the kernel reuses descriptor numbers. Several tests race threads that
// open, close, accept or read. They compare the number of open descriptors before and after, so a
// socket left open or closed twice shows up. Blocked threads are ended by closing the socket they
// wait on, which is why those closes come before the joins. A last test covers which addresses a
// stream socket may bind to.
class SocketTable : public WinSockTest { };

TEST_F(SocketTable, ACallOnAClosedOrUnknownSocketFailsWithNotASocket)
{
    win32::SOCKET s = win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0);
    ASSERT_NE(s, win32::INVALID_SOCKET);
    ASSERT_EQ(win32::closesocket(s), 0);
    // Besides the value just closed, these are near misses: the next number and the same value
    // with bit 20 flipped. A small number such as 3 may well be an open kernel descriptor, which a
    // value passed straight through would reach.
    win32::SOCKET bogus[] = {s, win32::INVALID_SOCKET, 0, 3, s + 1, s ^ 0x100000};
    for (win32::SOCKET b : bogus) {
        char byte = 0;
        win32::sockaddr_in a = Loopback(0);
        // Clears the code left by the previous round, so the check after recv can pass only if
        // recv itself set it.
        win32::WSASetLastError(0);
        EXPECT_EQ(win32::recv(b, &byte, 1, 0), win32::SOCKET_ERROR);
        EXPECT_EQ(win32::WSAGetLastError(), win32::WSAENOTSOCK);
        EXPECT_EQ(win32::send(b, &byte, 1, 0), win32::SOCKET_ERROR);
        EXPECT_EQ(win32::bind(b, AsAddress(a), sizeof(a)), win32::SOCKET_ERROR);
        EXPECT_EQ(win32::listen(b, 5), win32::SOCKET_ERROR);
        EXPECT_EQ(win32::accept(b, nullptr, nullptr), win32::INVALID_SOCKET);
        EXPECT_EQ(win32::connect(b, AsAddress(a), sizeof(a)), win32::SOCKET_ERROR);
        EXPECT_EQ(win32::closesocket(b), win32::SOCKET_ERROR);
        EXPECT_EQ(win32::WSAGetLastError(), win32::WSAENOTSOCK);
        win32::fd_set set;
        FD_ZERO(&set);
        FD_SET(b, &set);
        win32::timeval zero{0, 0};
        // One unknown member fails the whole call rather than being dropped as not ready.
        EXPECT_EQ(win32::select(0, &set, nullptr, nullptr, &zero), win32::SOCKET_ERROR);
        EXPECT_EQ(win32::WSAGetLastError(), win32::WSAENOTSOCK);
    }
}

TEST_F(SocketTable, ValuesNeverRepeatAndNoDescriptorLeaksAcrossThreads)
{
    // Taken before the listener opens, so the count at the end matches only once the listener is
    // closed as well.
    int before = OpenDescriptorCount();
    win32::u_short port;
    win32::SOCKET listener = Listener(&port, 64);
    constexpr int Threads = 8;
    constexpr int Rounds = 200;
    std::mutex seenLock;
    std::set<win32::SOCKET> seen;
    std::atomic<int> duplicates{0};
    // Values stay in the set after their sockets are closed, so handing out an old value again
    // counts as a duplicate too. The lock is needed because the workers and the acceptor share the
    // set.
    auto remember = [&](win32::SOCKET s) {
        std::lock_guard<std::mutex> guard(seenLock);
        if (!seen.insert(s).second) {
            ++duplicates;
        }
    };
    std::thread acceptor([&] {
        for (;;) {
            win32::SOCKET s = win32::accept(listener, nullptr, nullptr);
            if (s == win32::INVALID_SOCKET) {
                return;  // the listener was closed
            }
            remember(s);
            win32::closesocket(s);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < Rounds; ++i) {
                win32::SOCKET s = win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0);
                ASSERT_NE(s, win32::INVALID_SOCKET);
                remember(s);
                // Thread 0 connects on even rounds and thread 1 on odd ones, so connected and
                // never connected sockets are closed side by side: 8 * 100 = 800 connections in
                // all.
                if ((i + t) % 2 == 0) {
                    win32::sockaddr_in a = Loopback(port);
                    EXPECT_EQ(win32::connect(s, AsAddress(a), sizeof(a)), 0);
                }
                EXPECT_EQ(win32::closesocket(s), 0);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Closing the listener is what makes the blocked accept return, so it must come before the
    // join.
    EXPECT_EQ(win32::closesocket(listener), 0);
    acceptor.join();
    EXPECT_EQ(duplicates.load(), 0);
    // The workers alone add 8 * 200 = 1600 values. Accepted sockets come on top in a number that
    // varies, because connections may still be queued when the listener closes.
    EXPECT_GE(seen.size(), static_cast<std::size_t>(Threads * Rounds));
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(SocketTable, TwoThreadsClosingOneSocketCloseItOnce)
{
    int before = OpenDescriptorCount();
    for (int round = 0; round < 200; ++round) {
        win32::SOCKET s = win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0);
        std::atomic<int> successes{0};
        // Both threads pass the same value, and only the one that really closes the socket may get
        // 0. A sum of 2 would mean that both calls claimed the close.
        auto closer = [&] { successes += win32::closesocket(s) == 0 ? 1 : 0; };
        std::thread a(closer), b(closer);
        a.join();
        b.join();
        EXPECT_EQ(successes.load(), 1);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// Readers block in recv on their own connections while another thread keeps closing
// sockets and opening new connections that carry other bytes. A reader that were handed a
// reused descriptor would read another connection's bytes.
TEST_F(SocketTable, AClosedSocketNeverReadsAnotherConnectionsData)
{
    int before = OpenDescriptorCount();
    constexpr int ReaderCount = 6;
    constexpr int Rounds = 30;
    std::atomic<int> foreignBytes{0};
    for (int round = 0; round < Rounds; ++round) {
        std::vector<std::unique_ptr<Pair>> pairs;
        for (int i = 0; i < ReaderCount; ++i) {
            pairs.push_back(std::make_unique<Pair>());
        }
        std::vector<std::thread> readers;
        for (int i = 0; i < ReaderCount; ++i) {
            // The value is copied before the thread starts, because Close later sets the Sock to
            // INVALID_SOCKET. The reader goes on using the old value, which is the case under
            // test.
            win32::SOCKET s = pairs[i]->server;
            readers.emplace_back([&foreignBytes, s, i] {
                char buffer[256];
                int n;
                while ((n = win32::recv(s, buffer, sizeof(buffer), 0)) > 0) {
                    for (int k = 0; k < n; ++k) {
                        // Reader 0 expects only 'a' and reader 5 only 'f', so a 'Z' or another
                        // reader's tag counts as foreign.
                        foreignBytes += buffer[k] != static_cast<char>('a' + i) ? 1 : 0;
                    }
                }
            });
        }
        for (int i = 0; i < ReaderCount; ++i) {
            char tag = static_cast<char>('a' + i);
            win32::send(pairs[i]->client, &tag, 1, 0);
        }
        // Close the readers' sockets and at once open connections that send other bytes.
        std::vector<std::unique_ptr<Pair>> fresh;
        for (int i = 0; i < ReaderCount; ++i) {
            // The kernel hands out the lowest free descriptor number, so a pair made right after
            // the close is likely to get the one just released. The new pairs stay open until the
            // readers are joined, so a misdirected read would find their bytes.
            pairs[i]->server.Close();
            fresh.push_back(std::make_unique<Pair>());
            win32::send(fresh.back()->client, "ZZZZ", 4, 0);
        }
        for (std::thread& t : readers) {
            t.join();
        }
    }
    EXPECT_EQ(foreignBytes.load(), 0);
    // Both vectors of pairs are destroyed at the end of a round, so no descriptor may remain from
    // any of them.
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// A stream socket binds to any unicast address of the machine, and never to a
// multicast or broadcast one (lo's /8 has 127.255.255.255 as its broadcast).
TEST_F(SocketTable, StreamSocketsBindToUnicastAddressesOnly)
{
    // The address is in host byte order, which Loopback converts. An error of 0 means that bind
    // must succeed.
    struct Case {
        win32::u_long address;
        int error;
    };
    const Case cases[] = {
        {0x00000000, 0},  // any address: what every origin connection binds
        {0x7F000001, 0},  // loopback
        {0xE0000001, win32::WSAEADDRNOTAVAIL},  // multicast
        {0xFFFFFFFF, win32::WSAEADDRNOTAVAIL},  // limited broadcast
        {0x7FFFFFFF, win32::WSAEADDRNOTAVAIL},  // the loopback network's broadcast
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const win32::SOCKET s = win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0);
        ASSERT_NE(s, win32::INVALID_SOCKET);
        win32::sockaddr_in a = Loopback(0, c.address);
        const int rc = win32::bind(s, AsAddress(a), sizeof a);
        // The last error is read only after a failure, since a successful call need not reset it.
        EXPECT_EQ(rc == 0 ? 0 : win32::WSAGetLastError(), c.error);
        win32::closesocket(s);
    }
}

}  // namespace
