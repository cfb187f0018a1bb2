// Short recvs are served from the socket's own read-ahead buffer: readiness, MSG_PEEK,
// closing and mixed short and long reads must all behave as if every byte were still in the
// kernel.
#include "tests/platform/sockets/KernelSide.h"
#include "tests/platform/sockets/SocketTestSupport.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace sockettest;
using namespace std::chrono_literals;

class ReadAhead : public WinSockTest { };

std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    }
    return bytes;
}

bool SendAll(win32::SOCKET s, const std::string& bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        int n = win32::send(s, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Waits until `bytes` bytes have arrived in the kernel for `s`.
bool WaitUntilArrived(win32::SOCKET s, int bytes)
{
    int fd = KernelDescriptorOf(s);
    Clock::time_point deadline = Clock::now() + 5s;
    while (fd >= 0 && WaitingBytes(fd) < bytes && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return fd >= 0 && WaitingBytes(fd) >= bytes;
}

int SelectRead(win32::SOCKET s, win32::LONG seconds, win32::LONG microseconds)
{
    win32::fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    win32::timeval limit{seconds, microseconds};
    return win32::select(0, &set, nullptr, nullptr, &limit);
}

// recv that fails (-2) instead of waiting when nothing is readable within 5 s, so a fault
// cannot make a test hang.
int RecvSoon(win32::SOCKET s, char* buffer, int length, int flags = 0)
{
    return SelectRead(s, 5, 0) == 1 ? win32::recv(s, buffer, length, flags) : -2;
}

// After one short read the rest sits in the buffer, not in the kernel: select still reports
// the socket readable at once, also beside a member that is not, and MSG_PEEK sees the bytes.
TEST_F(ReadAhead, BufferedBytesAreReadableAndPeekable)
{
    Pair pair, quiet;
    ASSERT_TRUE(SendAll(pair.client, "abcdef"));
    ASSERT_TRUE(WaitUntilArrived(pair.server, 6));
    char buffer[16] = {};
    ASSERT_EQ(RecvSoon(pair.server, buffer, 1, 0), 1);
    EXPECT_EQ(buffer[0], 'a');
    EXPECT_EQ(WaitingBytes(KernelDescriptorOf(pair.server)), 0) << "the rest should have been read ahead";

    EXPECT_EQ(SelectRead(pair.server, 0, 0), 1);
    win32::fd_set set;
    FD_ZERO(&set);
    FD_SET(quiet.server, &set);
    FD_SET(pair.server, &set);
    win32::timeval patient{30, 0};
    Clock::time_point start = Clock::now();
    EXPECT_EQ(win32::select(0, &set, nullptr, nullptr, &patient), 1);
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_EQ(set.fd_count, 1u);
    EXPECT_EQ(set.fd_array[0], pair.server.s);

    EXPECT_EQ(RecvSoon(pair.server, buffer, 3, win32::MSG_PEEK), 3);
    EXPECT_EQ(std::string(buffer, 3), "bcd");
    EXPECT_EQ(RecvSoon(pair.server, buffer, sizeof(buffer), win32::MSG_PEEK), 5);
    EXPECT_EQ(std::string(buffer, 5), "bcdef");
    EXPECT_EQ(RecvSoon(pair.server, buffer, 2, 0), 2);
    EXPECT_EQ(std::string(buffer, 2), "bc");
    EXPECT_EQ(RecvSoon(pair.server, buffer, sizeof(buffer), 0), 3);
    EXPECT_EQ(std::string(buffer, 3), "def");

    // Drained: no longer readable until more comes.
    EXPECT_EQ(SelectRead(pair.server, 0, 100000), 0);
    ASSERT_TRUE(SendAll(pair.client, "g"));
    EXPECT_EQ(SelectRead(pair.server, 5, 0), 1);
    EXPECT_EQ(RecvSoon(pair.server, buffer, 1, 0), 1);
    EXPECT_EQ(buffer[0], 'g');
}

// Short, long and peeking reads in turn return the sent stream byte for byte, up to the
// orderly end.
TEST_F(ReadAhead, MixedShortLongAndPeekingReadsAreByteExact)
{
    Pair pair;
    const std::string sent = Pattern(600 * 1024);
    std::thread sender([&] {
        // In pieces of varied size, so reads meet both a full and a nearly empty kernel queue.
        size_t sizes[] = {1, 5000, 63, 64, 65, 70000, 2, 4096, 4097, 300};
        for (size_t done = 0, k = 0; done < sent.size(); ++k) {
            size_t n = std::min(sizes[k % std::size(sizes)], sent.size() - done);
            if (!SendAll(pair.client, sent.substr(done, n))) {
                break;
            }
            done += n;
        }
        pair.client.Close();
    });
    struct Step {
        int length;
        bool peek;
    };
    const Step steps[] = {{1, false},     {1, false}, {7, true},    {63, false},  {64, false},   {100000, false},
                          {1, false},     {2, true},  {4096, true}, {1, false},   {4096, false}, {3, false},
                          {65536, false}, {1, true},  {1, false},   {200, false}, {1, false},    {102400, false}};
    std::string got;
    std::vector<char> buffer(102400);
    for (size_t k = 0;; ++k) {
        const Step& step = steps[k % std::size(steps)];
        int n = RecvSoon(pair.server, buffer.data(), step.length, step.peek ? win32::MSG_PEEK : 0);
        if (n <= 0) {
            EXPECT_EQ(n, 0) << "error " << win32::WSAGetLastError();
            break;
        }
        EXPECT_LE(n, step.length);
        if (std::string(buffer.data(), static_cast<size_t>(n)) != sent.substr(got.size(), static_cast<size_t>(n))) {
            ADD_FAILURE() << "the bytes differ at offset " << got.size() << (step.peek ? " (peek)" : "");
            break;
        }
        if (!step.peek) {
            got.append(buffer.data(), static_cast<size_t>(n));
        }
    }
    pair.server.Close();  // ends a sender that still sends after a failure
    sender.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

// A peek the size of a head reader's look takes the bytes into the buffer, so the short reads
// after it need no kernel call; a one-byte peek (whether anything is there, before a long
// read) and a peek beyond the buffer leave them in the kernel. Either way the peek and the
// reads after it see the stream unchanged.
TEST_F(ReadAhead, PeeksOfHeadSizeFillTheBuffer)
{
    struct Case {
        const char* name;
        int peekLength;
        int leftInKernel;
    };
    const Case cases[] = {
        {"one-byte peek", 1, 6},
        {"head-sized peek", 1024, 0},
        {"peek beyond the buffer", 8192, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        ASSERT_TRUE(SendAll(pair.client, "abcdef"));
        ASSERT_TRUE(WaitUntilArrived(pair.server, 6));
        std::vector<char> seen(static_cast<size_t>(c.peekLength));
        const int peeked = RecvSoon(pair.server, seen.data(), c.peekLength, win32::MSG_PEEK);
        ASSERT_EQ(peeked, std::min(c.peekLength, 6));
        EXPECT_EQ(std::string(seen.data(), static_cast<size_t>(peeked)), std::string("abcdef", peeked));
        EXPECT_EQ(WaitingBytes(KernelDescriptorOf(pair.server)), c.leftInKernel);
        std::string got;
        char byte;
        while (got.size() < 6 && RecvSoon(pair.server, &byte, 1, 0) == 1) {
            got += byte;
        }
        EXPECT_EQ(got, "abcdef");
    }
}

// Closing a socket drops what it read ahead. Bytes the program never took make the close
// reset the connection, exactly as bytes left unread in the kernel do; a socket made later
// in the same table slot starts empty.
TEST_F(ReadAhead, CloseDropsBufferedBytesAsUnreadData)
{
    struct Case {
        const char* name;
        bool peekFirst;  // a peek as a head reader makes, before the reads
        int shortReads;  // of one byte each, before the close
        bool reset;  // whether the peer then sees a reset
    };
    const Case cases[] = {
        {"nothing read, bytes in the kernel", false, 0, true}, {"only peeked at", true, 0, true},
        {"bytes left in the buffer", false, 2, true},          {"everything read", false, 6, false},
        {"peeked at, then everything read", true, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        ASSERT_TRUE(SendAll(pair.client, "abcdef"));
        ASSERT_TRUE(WaitUntilArrived(pair.server, 6));
        char byte;
        char seen[1024];
        if (c.peekFirst) {
            ASSERT_EQ(RecvSoon(pair.server, seen, sizeof(seen), win32::MSG_PEEK), 6);
            ASSERT_EQ(std::string(seen, 6), "abcdef");
        }
        for (int i = 0; i < c.shortReads; ++i) {
            ASSERT_EQ(RecvSoon(pair.server, &byte, 1, 0), 1);
        }
        ASSERT_EQ(pair.server.Close(), 0);
        char buffer[8];
        win32::timeval limit{5, 0};
        win32::fd_set set;
        FD_ZERO(&set);
        FD_SET(pair.client.s, &set);
        ASSERT_EQ(win32::select(0, &set, nullptr, nullptr, &limit), 1);
        int n = RecvSoon(pair.client, buffer, sizeof(buffer), 0);
        if (c.reset) {
            EXPECT_EQ(n, win32::SOCKET_ERROR);
            EXPECT_EQ(win32::WSAGetLastError(), win32::WSAECONNRESET);
        } else {
            EXPECT_EQ(n, 0);
        }
        Pair next;
        EXPECT_EQ(SelectRead(next.server, 0, 50000), 0);
        ASSERT_TRUE(SendAll(next.client, "Z"));
        EXPECT_EQ(RecvSoon(next.server, buffer, sizeof(buffer), 0), 1);
        EXPECT_EQ(buffer[0], 'Z');
    }
}

// A short recv of a datagram takes only the front of that datagram, as before: datagrams
// never pass through the buffer.
TEST_F(ReadAhead, DatagramsAreNeverReadAhead)
{
    Sock a(win32::socket(win32::AF_INET, win32::SOCK_DGRAM, 0));
    Sock b(win32::socket(win32::AF_INET, win32::SOCK_DGRAM, 0));
    win32::sockaddr_in any = Loopback(0);
    ASSERT_EQ(win32::bind(a, AsAddress(any), sizeof(any)), 0);
    ASSERT_EQ(win32::bind(b, AsAddress(any), sizeof(any)), 0);
    win32::sockaddr_in toB = Loopback(LocalPort(b));
    ASSERT_EQ(win32::connect(a, AsAddress(toB), sizeof(toB)), 0);
    ASSERT_EQ(win32::send(a, "abcdef", 6, 0), 6);
    ASSERT_EQ(win32::send(a, "gh", 2, 0), 2);
    char buffer[16] = {};
    EXPECT_EQ(RecvSoon(b, buffer, 1, 0), 1);
    EXPECT_EQ(buffer[0], 'a');
    EXPECT_EQ(RecvSoon(b, buffer, sizeof(buffer), 0), 2);
    EXPECT_EQ(std::string(buffer, 2), "gh");
}

// One thread reads in short and long pieces while another sends on the same socket and a
// third closes it in the middle: what was read is a prefix of the stream, nothing crashes,
// and (under ThreadSanitizer) nothing races.
TEST_F(ReadAhead, ReadingWhileAnotherThreadSendsAndClosesIsSafe)
{
    for (int round = 0; round < 20; ++round) {
        Pair pair;
        const std::string sent = Pattern(256 * 1024);
        win32::SOCKET s = pair.server.s;
        win32::SOCKET peer = pair.client.s;
        pair.server.s = win32::INVALID_SOCKET;
        pair.client.s = win32::INVALID_SOCKET;
        std::atomic<size_t> received{0};
        std::string got;
        std::thread reader([&] {
            std::vector<char> buffer(8192);
            for (int k = 0;; ++k) {
                int n = win32::recv(s, buffer.data(), k % 3 == 2 ? 8192 : 1 + k % 5, 0);
                if (n <= 0) {
                    break;
                }
                got.append(buffer.data(), static_cast<size_t>(n));
                received = got.size();
            }
        });
        std::thread writer([&] {
            while (win32::send(s, "x", 1, 0) == 1) {
            }
        });
        std::thread drain([peer] {
            char buffer[4096];
            while (win32::recv(peer, buffer, sizeof(buffer), 0) > 0) {
            }
        });
        std::thread feeder([peer, &sent] { SendAll(peer, sent); });
        Clock::time_point deadline = Clock::now() + 5s;
        while (received.load() < static_cast<size_t>(round) * 4096 && Clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_EQ(win32::closesocket(s), 0);
        reader.join();
        writer.join();
        win32::closesocket(peer);  // ends the feeder and the drain
        feeder.join();
        drain.join();
        EXPECT_LE(got.size(), sent.size());
        EXPECT_TRUE(got == sent.substr(0, got.size())) << "round " << round;
    }
}

}  // namespace
