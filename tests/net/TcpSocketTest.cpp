// TcpSocket on loopback: creation and closing, binding a port range, accepting, the
// receive and send operations, waiting, closing from another thread, and the host and
// port fields of origin connections.
#include "net/TcpSocket.h"
#include "tests/platform/sockets/SocketTestSupport.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace sockettest;

const win32::u_long LoopbackAddress = win32::htonl(0x7F000001);

class TcpSocketTest : public WinSockTest {
protected:
    // A listening socket made the way the server makes its own, on 127.0.0.1.
    std::unique_ptr<TcpSocket> Listening(win32::u_short& port)
    {
        auto s = std::make_unique<TcpSocket>();
        s->bindAddress = LoopbackAddress;
        win32::u_short bound = 1;
        EXPECT_NE(s->Create(), win32::INVALID_SOCKET);
        EXPECT_EQ(s->BindRange(0, 0, bound), 0);
        EXPECT_EQ(win32::listen(s->Handle(), s->backlog), 0);
        port = LocalPort(s->Handle());
        return s;
    }

    // An origin connection made the way a session makes it: create, bind to the local
    // fields, set host and port, connect to the remote record.
    std::unique_ptr<TcpSocket> Connected(const char* host, win32::u_short port)
    {
        auto s = std::make_unique<TcpSocket>();
        s->bindAddress = LoopbackAddress;
        EXPECT_NE(s->Create(), win32::INVALID_SOCKET);
        win32::sockaddr_in local{};
        local.sin_family = static_cast<win32::SHORT>(s->family);
        local.sin_port = s->service.port;
        local.sin_addr.s_addr = s->bindAddress;
        EXPECT_EQ(win32::bind(s->Handle(), AsAddress(local), sizeof(local)), 0);
        s->remote.SetHost(host);
        s->service.SetPort(port, 0);
        win32::sockaddr_in remote{};
        s->GetRemoteAddress(remote);
        EXPECT_EQ(win32::connect(s->Handle(), AsAddress(remote), 16), 0) << win32::WSAGetLastError();
        return s;
    }

    struct Connection {
        std::unique_ptr<TcpSocket> listener, client, server;
    };
    Connection Connect()
    {
        Connection c;
        win32::u_short port;
        c.listener = Listening(port);
        c.client = Connected("127.0.0.1", port);
        c.server = c.listener->Accept();
        EXPECT_NE(c.server, nullptr);
        return c;
    }
};

// Runs `call` on a thread, lets it block, closes `socket` with Close from this thread,
// and checks that the call comes back within a fraction of a second.
void ExpectCloseEnds(TcpSocket& socket, const std::function<void()>& call)
{
    std::atomic<bool> returned{false};
    std::packaged_task<void()> task([&] {
        call();
        returned = true;
    });
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned.load()) << "the call returned before the close";
    Clock::time_point closed = Clock::now();
    EXPECT_EQ(socket.Close(), 0);
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::fprintf(stderr, "a blocked call was not ended by Close\n");
        std::abort();
    }
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - closed).count(), 2.0);
    worker.join();
}

win32::linger LingerOf(win32::SOCKET s)
{
    win32::linger l{99, 99};
    int length = sizeof(l);
    EXPECT_EQ(win32::getsockopt(s, win32::SOL_SOCKET, win32::SO_LINGER, reinterpret_cast<char*>(&l), &length), 0);
    return l;
}

bool PortIsFree(win32::u_short port)
{
    Sock probe(win32::socket(win32::AF_INET, win32::SOCK_STREAM, 0));
    win32::sockaddr_in a = Loopback(port);
    return win32::bind(probe, AsAddress(a), sizeof(a)) == 0;
}

TEST_F(TcpSocketTest, StartsWithoutSocketAndDefaultFields)
{
    TcpSocket s;
    EXPECT_EQ(s.Handle(), win32::INVALID_SOCKET);
    EXPECT_EQ(s.family, 2);
    EXPECT_EQ(s.type, 1);
    EXPECT_EQ(s.protocol, 0);
    EXPECT_EQ(s.backlog, 5);
    EXPECT_EQ(s.bindAddress, 0u);
    EXPECT_EQ(s.remote.address, win32::INADDR_NONE);
    EXPECT_STREQ(s.remote.hostName.data, "");
    EXPECT_STREQ(s.remote.dottedAddress.data, "");
    EXPECT_STREQ(s.service.protocolName.data, "tcp");
    EXPECT_STREQ(s.service.serviceName.data, "");
    EXPECT_EQ(s.service.port, 0);
    EXPECT_EQ(s.Close(), 0) << "nothing open";
}

TEST_F(TcpSocketTest, CreateSetsLingerAndClosesTheSocketHeldBefore)
{
    TcpSocket s;
    win32::SOCKET first = s.Create();
    ASSERT_NE(first, win32::INVALID_SOCKET);
    EXPECT_EQ(s.Handle(), first);
    win32::linger l = LingerOf(first);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 60);

    win32::SOCKET second = s.Create();
    ASSERT_NE(second, win32::INVALID_SOCKET);
    EXPECT_NE(second, first);
    EXPECT_EQ(s.lastCloseResult, 0);
    char byte;
    EXPECT_EQ(win32::recv(first, &byte, 1, 0), win32::SOCKET_ERROR);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAENOTSOCK) << "the first socket was closed";

    EXPECT_EQ(s.Close(), 0);
    EXPECT_EQ(s.Handle(), win32::INVALID_SOCKET);
    EXPECT_EQ(s.Close(), 0);
}

TEST_F(TcpSocketTest, CloseReportsAFailedCloseAndKeepsTheHandle)
{
    TcpSocket s;
    win32::SOCKET h = s.Create();
    ASSERT_EQ(win32::closesocket(h), 0);  // closed behind the object's back
    EXPECT_EQ(s.Close(), -1);
    EXPECT_EQ(s.lastCloseResult, win32::SOCKET_ERROR);
    EXPECT_EQ(s.Handle(), h);
    EXPECT_EQ(s.Create(), win32::INVALID_SOCKET) << "Create cannot close the old handle either";
}

TEST(TcpSocketWithoutWinSock, CreateFails)
{
    TcpSocket s;
    EXPECT_EQ(s.Create(), win32::INVALID_SOCKET);
    EXPECT_EQ(s.Handle(), win32::INVALID_SOCKET);
}

TEST_F(TcpSocketTest, BindRange)
{
    win32::u_short taken;
    Sock holder(Listener(&taken));
    struct Case {
        const char* what;
        int first, last;
        int result;
        int bound;  // expected bound port, when result is 0
        int portAfter;  // expected service.port (host order) afterwards
    };
    bool nextFree = taken < 65534 && PortIsFree(static_cast<win32::u_short>(taken + 1));
    if (!nextFree) {
        GTEST_SKIP() << "the port after " << taken << " is in use";
    }
    const Case cases[] = {
        {"the one port is taken", taken, taken, -1, 0, taken},
        {"first greater than last", taken + 1, taken, -1, 0, 0},
        {"first taken, second free", taken, taken + 2, 0, taken + 1, taken + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpSocket s;
        s.bindAddress = LoopbackAddress;
        ASSERT_NE(s.Create(), win32::INVALID_SOCKET);
        win32::u_short bound = 0;
        EXPECT_EQ(s.BindRange(static_cast<win32::u_short>(c.first), static_cast<win32::u_short>(c.last), bound),
                  c.result);
        EXPECT_EQ(s.service.port, win32::htons(static_cast<win32::u_short>(c.portAfter)));
        EXPECT_NE(s.Handle(), win32::INVALID_SOCKET) << "the socket stays open";
        if (c.result == 0) {
            EXPECT_EQ(bound, c.bound);
            EXPECT_EQ(LocalPort(s.Handle()), c.bound);
        }
    }
}

TEST_F(TcpSocketTest, AcceptReportsThePeer)
{
    win32::u_short port;
    auto listener = Listening(port);
    auto client = Connected("127.0.0.1", port);
    auto server = listener->Accept();
    ASSERT_NE(server, nullptr);
    EXPECT_NE(server->Handle(), win32::INVALID_SOCKET);
    EXPECT_EQ(server->family, win32::AF_INET);
    EXPECT_EQ(server->remote.address, LoopbackAddress);
    EXPECT_EQ(win32::ntohs(server->service.port), LocalPort(client->Handle()));
    EXPECT_STREQ(server->remote.hostName.data, "");
    EXPECT_STREQ(server->remote.dottedAddress.data, "");
}

TEST_F(TcpSocketTest, RecvReadsBytesAndGivesMinusOneOnceThePeerClosed)
{
    Connection c = Connect();
    ASSERT_EQ(c.client->SendAll("GET", 3), 3);
    std::string got;
    char byte;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(c.server->Recv(&byte, 1), 1);
        got += byte;
    }
    EXPECT_EQ(got, "GET");
    EXPECT_EQ(c.client->Close(), 0);
    EXPECT_EQ(c.server->Recv(&byte, 1), -1);
}

TEST_F(TcpSocketTest, SendAllOfNothingCallsNothing)
{
    TcpSocket unopened;  // a send on it would fail
    EXPECT_EQ(unopened.Send("x", 1), win32::SOCKET_ERROR);
    EXPECT_EQ(unopened.SendAll(nullptr, 0), 0);
    EXPECT_EQ(unopened.SendAll("x", -5), 0);
    EXPECT_EQ(unopened.SendAll("x", 1), -1);
}

TEST_F(TcpSocketTest, SendAllDeliversALargeBodyWhole)
{
    Connection c = Connect();
    std::vector<char> body(8 << 20);
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 7 + i / 4099);
    }
    std::vector<char> received;
    std::thread reader([&] {
        char buffer[65536];
        int n;
        while ((n = c.server->Recv(buffer, sizeof(buffer))) > 0) {
            received.insert(received.end(), buffer, buffer + n);
        }
    });
    EXPECT_EQ(c.client->SendAll(body.data(), static_cast<int>(body.size())), static_cast<int>(body.size()));
    c.client->Close();
    reader.join();
    EXPECT_TRUE(received == body);
}

TEST_F(TcpSocketTest, SendAllToAPeerThatResetFails)
{
    Connection c = Connect();
    win32::linger abortive{1, 0};
    win32::setsockopt(c.server->Handle(), win32::SOL_SOCKET, win32::SO_LINGER, reinterpret_cast<const char*>(&abortive),
                      sizeof(abortive));
    c.server->Close();
    std::vector<char> body(4 << 20, 'b');
    int result = 0;
    for (int i = 0; i < 5 && result != -1; ++i) {
        result = c.client->SendAll(body.data(), static_cast<int>(body.size()));
    }
    EXPECT_EQ(result, -1);
}

TEST_F(TcpSocketTest, WaitReadable)
{
    Connection c = Connect();
    Clock::time_point start = Clock::now();
    EXPECT_EQ(c.server->WaitReadable(1500), 2);
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(waited, 1.45);
    EXPECT_LT(waited, 5.0);

    ASSERT_EQ(c.client->SendAll("x", 1), 1);
    EXPECT_EQ(c.server->WaitReadable(3000), 1);
    char byte;
    ASSERT_EQ(c.server->Recv(&byte, 1), 1);

    c.client->Close();
    start = Clock::now();
    EXPECT_EQ(c.server->WaitReadable(3000), 1) << "a closed peer reads as readable";
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);

    TcpSocket unopened;
    EXPECT_EQ(unopened.WaitReadable(0), -1);
}

TEST_F(TcpSocketTest, CloseFromAnotherThreadEndsBlockedCalls)
{
    {
        win32::u_short port;
        auto listener = Listening(port);
        std::unique_ptr<TcpSocket> accepted(new TcpSocket);
        ExpectCloseEnds(*listener, [&] { accepted = listener->Accept(); });
        EXPECT_EQ(accepted, nullptr);
    }
    {
        Connection c = Connect();
        int result = 0;
        char byte;
        ExpectCloseEnds(*c.server, [&] { result = c.server->Recv(&byte, 1); });
        EXPECT_EQ(result, -1);
    }
    {
        Connection c = Connect();
        int result = 0;
        ExpectCloseEnds(*c.server, [&] { result = c.server->WaitReadable(0xFFFFFFFF); });
        EXPECT_EQ(result, -1);
    }
}

TEST_F(TcpSocketTest, TwoThreadsClosingOneSocket)
{
    int before = OpenDescriptorCount();
    for (int round = 0; round < 200; ++round) {
        TcpSocket s;
        ASSERT_NE(s.Create(), win32::INVALID_SOCKET);
        int results[2] = {1, 1};
        std::thread a([&] { results[0] = s.Close(); });
        std::thread b([&] { results[1] = s.Close(); });
        a.join();
        b.join();
        EXPECT_EQ(results[0], 0);
        EXPECT_EQ(results[1], 0);
        EXPECT_EQ(s.Handle(), win32::INVALID_SOCKET);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(TcpSocketTest, ConnectionsMadeAndDroppedOnManyThreadsLeakNoDescriptor)
{
    int before = OpenDescriptorCount();
    {
        win32::u_short port;
        auto listener = Listening(port);
        std::atomic<int> accepted{0};
        std::thread acceptor([&] {
            while (auto client = listener->Accept()) {
                ++accepted;
                char byte;
                client->Recv(&byte, 1);
            }
        });
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 40; ++i) {
                    auto s = Connected("127.0.0.1", port);
                    s->SendAll("z", 1);
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        // A connection the client already counts as made may still wait in the listen
        // queue (or, when the queue overflowed, for the server's retried handshake);
        // closing the listener before it is accepted would drop it.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        while (accepted.load() < 240 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        listener->Close();
        acceptor.join();
        EXPECT_EQ(accepted.load(), 240);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(TcpSocketTest, SetHost)
{
    SocketAddress a;
    EXPECT_EQ(a.SetHost("localhost"), 1);
    EXPECT_EQ(a.address, LoopbackAddress);
    EXPECT_STREQ(a.dottedAddress.data, "127.0.0.1");
    EXPECT_STREQ(a.hostName.data, "localhost");

    // A dotted address without a reverse name: the address is set, the name kept.
    std::string previous = a.hostName.data;
    EXPECT_EQ(a.SetHost("127.0.0.2"), 0);
    EXPECT_EQ(a.address, win32::htonl(0x7F000002));
    EXPECT_STREQ(a.dottedAddress.data, "127.0.0.2");
    EXPECT_EQ(previous, a.hostName.data);

    // A name that does not resolve leaves the address fields as they were.
    EXPECT_EQ(a.SetHost("no-such-host.invalid"), 0);
    EXPECT_EQ(a.address, win32::htonl(0x7F000002));
    EXPECT_STREQ(a.dottedAddress.data, "127.0.0.2");
    EXPECT_STREQ(a.hostName.data, "no-such-host.invalid");

    // The all-ones address reads as "not dotted" and takes the name path.
    EXPECT_EQ(a.SetHost("255.255.255.255"), 1);
    EXPECT_STREQ(a.hostName.data, "255.255.255.255");
    EXPECT_EQ(a.address, 0xFFFFFFFFu);
    EXPECT_STREQ(a.dottedAddress.data, "255.255.255.255");

    SocketAddress fresh;
    EXPECT_EQ(fresh.SetHost("127.0.0.1"), 1) << "a dotted address with a reverse name";
    EXPECT_STRNE(fresh.hostName.data, "");
}

TEST_F(TcpSocketTest, SetPortAndGetRemoteAddress)
{
    TcpSocket s;
    EXPECT_EQ(s.service.SetPort(80, 0), 0);
    EXPECT_EQ(s.service.port, win32::htons(80));
    EXPECT_EQ(s.service.SetPort(0x1F90, 1), 0);
    EXPECT_EQ(s.service.port, 0x1F90);
    EXPECT_EQ(s.service.SetPort(0x12345, 1), 0);
    EXPECT_EQ(s.service.port, 0x2345);

    s.remote.SetHost("127.0.0.3");
    win32::sockaddr_in record;
    std::memset(&record, 0xAB, sizeof(record));
    s.GetRemoteAddress(record);
    EXPECT_EQ(record.sin_family, win32::AF_INET);
    EXPECT_EQ(record.sin_port, 0x2345);
    EXPECT_EQ(record.sin_addr.s_addr, win32::htonl(0x7F000003));
    for (char z : record.sin_zero) {
        EXPECT_EQ(static_cast<unsigned char>(z), 0xAB) << "left as the caller prepared it";
    }
}

}  // namespace
