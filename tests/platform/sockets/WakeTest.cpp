// closesocket from another thread ends every kind of blocked call on that socket.
#include "tests/platform/sockets/SocketTestSupport.h"

#include <memory>
#include <vector>

namespace {

using namespace sockettest;

class CloseWakes : public WinSockTest {
protected:
    int result = 0;
    int error = 0;
    // Runs the call, records its result and error, and checks that it came back promptly,
    // failing with WSAEINTR (or `alsoAccepted`, for a loop that calls again after the wake).
    void ExpectWokenByClose(win32::SOCKET s, std::function<int()> call, int alsoAccepted = win32::WSAEINTR)
    {
        int before = OpenDescriptorCount();
        double seconds = SecondsToWakeAfterClose(s, [&] {
            result = call();
            error = win32::WSAGetLastError();
        });
        EXPECT_LT(seconds, 2.0);
        EXPECT_EQ(result, win32::SOCKET_ERROR);
        EXPECT_TRUE(error == win32::WSAEINTR || error == alsoAccepted) << error;
        EXPECT_LT(OpenDescriptorCount(), before) << "the closed socket's descriptor is released";
    }
};

TEST_F(CloseWakes, Accept)
{
    win32::u_short port;
    win32::SOCKET listener = Listener(&port);
    ExpectWokenByClose(listener, [&] {
        win32::SOCKET s = win32::accept(listener, nullptr, nullptr);
        return s == win32::INVALID_SOCKET ? win32::SOCKET_ERROR : 0;
    });
}

TEST_F(CloseWakes, Recv)
{
    Pair pair;
    win32::SOCKET s = pair.server.s;
    pair.server.s = win32::INVALID_SOCKET;
    ExpectWokenByClose(s, [&] {
        char byte;
        return win32::recv(s, &byte, 1, 0);
    });
}

TEST_F(CloseWakes, SelectWithoutTimeLimit)
{
    Pair pair, other;
    win32::SOCKET s = pair.server.s;
    pair.server.s = win32::INVALID_SOCKET;
    win32::fd_set set;
    ExpectWokenByClose(s, [&] {
        FD_ZERO(&set);
        FD_SET(other.server.s, &set);
        FD_SET(s, &set);
        return win32::select(0, &set, nullptr, nullptr, nullptr);
    });
}

TEST_F(CloseWakes, SendToAPeerThatDoesNotRead)
{
    Pair pair;
    win32::SOCKET s = pair.client.s;
    pair.client.s = win32::INVALID_SOCKET;
    std::vector<char> chunk(1 << 20, 'x');
    // The woken send may report the bytes it sent before the wake; the next one then fails.
    ExpectWokenByClose(
        s,
        [&] {
            int n;
            while ((n = win32::send(s, chunk.data(), static_cast<int>(chunk.size()), 0)) > 0) {
            }
            return n;
        },
        win32::WSAENOTSOCK);
}

// A connect whose SYN is never answered: the listener's accept queue is full, so the
// kernel drops further SYNs and the connect would wait for minutes.
TEST_F(CloseWakes, ConnectThatIsNeverAnswered)
{
    win32::u_short port;
    Sock listener(Listener(&port, 0));
    Sock first(ConnectTo(port));  // fills the queue of length 0 (+1)
    win32::SOCKET s = win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0);
    win32::sockaddr_in a = Loopback(port);
    ExpectWokenByClose(s, [&] { return win32::connect(s, AsAddress(a), sizeof(a)); });
}

// Calls that hold the socket and have not yet entered the kernel when it is closed must
// not start waiting afterwards: many rounds of close racing the start of each call.
TEST_F(CloseWakes, CloseRacingTheStartOfBlockingCalls)
{
    int before = OpenDescriptorCount();
    win32::u_short port;
    Sock busyListener(Listener(&port, 0));
    Sock first(ConnectTo(port));
    for (int round = 0; round < 100; ++round) {
        auto pair = std::make_unique<Pair>();
        win32::u_short otherPort;
        win32::SOCKET listener = Listener(&otherPort);
        win32::SOCKET connecting = win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0);
        win32::SOCKET reader = pair->server.s;
        pair->server.s = win32::INVALID_SOCKET;
        std::atomic<int> finished{0};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            char byte;
            win32::recv(reader, &byte, 1, 0);
            ++finished;
        });
        threads.emplace_back([&] {
            win32::accept(listener, nullptr, nullptr);
            ++finished;
        });
        threads.emplace_back([&] {
            win32::sockaddr_in a = Loopback(port);
            win32::connect(connecting, AsAddress(a), sizeof(a));
            ++finished;
        });
        threads.emplace_back([&] {
            win32::fd_set set;
            FD_ZERO(&set);
            FD_SET(reader, &set);
            win32::select(0, &set, nullptr, nullptr, nullptr);
            ++finished;
        });
        if (round % 3 == 1) {
            std::this_thread::yield();
        } else if (round % 3 == 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        win32::closesocket(reader);
        win32::closesocket(listener);
        win32::closesocket(connecting);
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (finished.load() < 4 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (finished.load() < 4) {
            std::fprintf(stderr, "round %d: a call started around closesocket kept waiting\n", round);
            std::abort();
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    busyListener.Close();
    first.Close();
    EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
