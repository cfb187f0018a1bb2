// CONNECT tunnels in the running engine: a real TLS origin with curl, and
// plain loopback origins where the test needs to steer the bytes (pacing,
// half-closes, resets, refusals, teardown).
#include <dirent.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "foundation/ScopedLock.h"
#include "proxy/RecvThrottle.h"
#include "tests/proxy/EngineFixture.h"
#include "tests/proxy/TlsOrigin.h"

namespace {

constexpr const char* Established = "HTTP/1.1 200 Connection established\r\n\r\n";
// Bytes per refill at level 8.
constexpr std::size_t Level8Refill = 16000;

int CountEntries(const char* directory)
{
    int count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

std::string ConnectRequest(const std::string& target)
{
    return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

std::string LoopbackTarget(unsigned short port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// What an origin handler saw, for the test thread to read.
struct Seen {
    std::mutex mutex;
    std::string bytes;
    bool closed = false;

    void Set(const std::string& got, bool endOfStream)
    {
        std::lock_guard<std::mutex> lock(mutex);
        bytes = got;
        closed = endOfStream;
    }
};

// Sends the pattern until the test stops the server.
OriginServer::Handler Flood()
{
    return [](OriginServer& server, TestSocket& connection, int) {
        const std::string pattern = PatternBytes(1 << 20);
        while (!server.Stopping()) {
            if (connection.SendSome(pattern, 100) == 0 && !connection.IsOpen()) {
                return;
            }
        }
    };
}

class TunnelTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // Loopback origins listen on ports of the system's choice.
        host.SetConnectPorts("*");
    }

    // A browser connection with an established tunnel to 127.0.0.1:originPort.
    void OpenTunnel(TestSocket& browser, unsigned short originPort)
    {
        ASSERT_TRUE(browser.Connect(port));
        ASSERT_TRUE(browser.SendAll(ConnectRequest(LoopbackTarget(originPort))));
        ASSERT_EQ(browser.ReadHead(10000), Established);
    }

    std::size_t Allowance()
    {
        RecvThrottle& throttle = host.GetThrottle();
        ScopedLock guard(throttle);
        return static_cast<std::size_t>(throttle.allowance);
    }
};

// The answer of a refused request: its status line and a page of exactly
// Content-Length bytes, then the close.
struct RefusalCase {
    const char* name;
    const char* allowedPorts;
    std::string target;
    const char* statusLine;
};

TEST_F(TunnelTest, RefusalsAnswerWithAShortPageAndClose)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("never")));
    const std::string live = LoopbackTarget(origin.Port());
    const std::vector<RefusalCase> cases = {
        {"no port", "*", "127.0.0.1", "HTTP/1.1 400 Bad Request"},
        {"empty port", "*", "127.0.0.1:", "HTTP/1.1 400 Bad Request"},
        {"port 0", "*", "127.0.0.1:0", "HTTP/1.1 400 Bad Request"},
        {"port above 65535", "*", "127.0.0.1:" + std::to_string(65536 + origin.Port()), "HTTP/1.1 400 Bad Request"},
        {"a path after the authority", "*", live + "/index.html", "HTTP/1.1 400 Bad Request"},
        {"an absolute URI", "*", "http://" + live + "/", "HTTP/1.1 400 Bad Request"},
        {"markup in the host", "*", "<b>x</b>:443", "HTTP/1.1 400 Bad Request"},
        {"port not allowed by default", "443", live, "HTTP/1.1 403 Forbidden"},
        {"port not in the list", "443 8443", live, "HTTP/1.1 403 Forbidden"},
        {"refused connect", "*", LoopbackTarget(RefusingPort()), "HTTP/1.1 502 Bad Gateway"},
        {"name that does not resolve", "*", std::string(70, 'n') + ".invalid:443", "HTTP/1.1 502 Bad Gateway"},
        {"the proxy itself", "*", LoopbackTarget(port), "HTTP/1.1 508 Loop Detected"},
    };
    unsigned session = 0;
    for (const RefusalCase& c : cases) {
        ++session;
        host.SetConnectPorts(c.allowedPorts);
        bool closed = false;
        const std::string answer = Exchange(ConnectRequest(c.target), &closed);
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(answer.rfind(std::string(c.statusLine) + "\r\n", 0), 0u) << c.name << ": " << answer;
        const std::size_t headEnd = answer.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << c.name;
        const std::string body = answer.substr(headEnd + 4);
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
            << c.name << ": " << answer;
        EXPECT_NE(body.find(c.statusLine + 9), std::string::npos) << c.name << ": " << body;
        // The page never repeats what the browser sent in the target.
        EXPECT_EQ(body.find("<b>"), std::string::npos) << c.name;
        EXPECT_TRUE(HasLine(std::string("<").append(std::to_string(session)) + "> ← " + c.statusLine)) << c.name;
    }
    EXPECT_EQ(origin.ConnectionCount(), 0);
}

TEST_F(TunnelTest, RequestAndAnswerLinesAreLogged)
{
    OriginServer origin([](OriginServer&, TestSocket& connection, int) {
        connection.SendAll("greeting");
        connection.Close();
    });
    TestSocket browser;
    OpenTunnel(browser, origin.Port());
    EXPECT_EQ(browser.ReadExactly(8, 10000), "greeting");
    browser.Close();
    const std::string target = LoopbackTarget(origin.Port());
    EXPECT_TRUE(Eventually([&] { return HasLinePrefix("<1> ← recv       8 /       0 Byte ("); }, 5000));
    EXPECT_TRUE(HasLine("<1> → CONNECT " + target + " HTTP/1.1"));
    EXPECT_TRUE(HasLine("<1> ← HTTP/1.1 200 Connection established"));
}

// A half-close passes through in either direction: the side that has not
// finished can still send, and the tunnel ends once both have.
TEST_F(TunnelTest, AHalfClosePassesThroughEitherWay)
{
    host.SetSystemLogSwitch(1);
    Seen atOrigin;
    OriginServer browserFirst([&](OriginServer&, TestSocket& connection, int) {
        bool closed = false;
        const std::string got = connection.ReadUntilClose(10000, &closed);
        atOrigin.Set(got, closed);
        connection.SendAll("answer after the browser finished");
        connection.Close();
    });
    TestSocket browser;
    OpenTunnel(browser, browserFirst.Port());
    ASSERT_TRUE(browser.SendAll("request"));
    browser.ShutdownWrite();
    bool closed = false;
    EXPECT_EQ(browser.ReadUntilClose(10000, &closed), "answer after the browser finished");
    EXPECT_TRUE(closed);
    {
        std::lock_guard<std::mutex> lock(atOrigin.mutex);
        EXPECT_EQ(atOrigin.bytes, "request");
        EXPECT_TRUE(atOrigin.closed);
    }

    Seen second;
    OriginServer originFirst([&](OriginServer&, TestSocket& connection, int) {
        connection.SendAll("origin is done");
        connection.ShutdownWrite();
        bool ended = false;
        const std::string got = connection.ReadUntilClose(10000, &ended);
        second.Set(got, ended);
    });
    TestSocket other;
    OpenTunnel(other, originFirst.Port());
    EXPECT_EQ(other.ReadUntilClose(10000, &closed), "origin is done");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(other.SendAll("browser still sends"));
    other.ShutdownWrite();
    EXPECT_TRUE(Eventually(
        [&] {
            std::lock_guard<std::mutex> lock(second.mutex);
            return second.closed;
        },
        10000));
    {
        std::lock_guard<std::mutex> lock(second.mutex);
        EXPECT_EQ(second.bytes, "browser still sends");
    }
    // Both directions closed: the session ends.
    EXPECT_TRUE(Eventually([&] { return HasLine("<2> → End Session."); }, 5000));
}

// A browser may send its first bytes for the origin right behind the
// request, before the answer: they go to the origin, none is lost.
TEST_F(TunnelTest, BytesSentWithTheRequestReachTheOrigin)
{
    Seen atOrigin;
    OriginServer origin([&](OriginServer&, TestSocket& connection, int) {
        bool closed = false;
        const std::string got = connection.ReadUntilClose(10000, &closed);
        atOrigin.Set(got, closed);
        connection.Close();
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    const std::string early = "early bytes\r\n\r\nthat look like a head";
    ASSERT_TRUE(browser.SendAll(ConnectRequest(LoopbackTarget(origin.Port())) + early));
    ASSERT_EQ(browser.ReadHead(10000), Established);
    browser.ShutdownWrite();
    EXPECT_TRUE(browser.WaitClosed(10000));
    std::lock_guard<std::mutex> lock(atOrigin.mutex);
    EXPECT_EQ(atOrigin.bytes, early);
    EXPECT_TRUE(atOrigin.closed);
}

// A reset on one side closes the other at once.
TEST_F(TunnelTest, AResetOnEitherSideClosesBoth)
{
    OriginServer resetting([](OriginServer&, TestSocket& connection, int) {
        connection.ReadExactly(5, 10000);
        connection.Reset();
    });
    TestSocket browser;
    OpenTunnel(browser, resetting.Port());
    ASSERT_TRUE(browser.SendAll("reset"));
    EXPECT_TRUE(browser.WaitClosed(5000));

    Seen atOrigin;
    OriginServer waiting([&](OriginServer&, TestSocket& connection, int) {
        bool closed = false;
        const std::string got = connection.ReadUntilClose(10000, &closed);
        atOrigin.Set(got, closed);
    });
    TestSocket other;
    OpenTunnel(other, waiting.Port());
    ASSERT_TRUE(other.SendAll("bye"));
    EXPECT_TRUE(Eventually([&] { return waiting.ConnectionCount() == 1; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.Reset();
    EXPECT_TRUE(Eventually(
        [&] {
            std::lock_guard<std::mutex> lock(atOrigin.mutex);
            return atOrigin.closed;
        },
        5000));
}

// A browser that leaves while its tunnel waits for allowance ends the
// tunnel then, not at the next refill (none comes here).
TEST_F(TunnelTest, ABrowserGoneWhileTheTunnelWaitsForAllowanceEndsIt)
{
    host.SetSystemLogSwitch(1);
    host.GetThrottle().SetLevel(0);
    OriginServer flood(Flood());
    TestSocket browser;
    OpenTunnel(browser, flood.Port());
    EXPECT_EQ(browser.ReadExactly(125, 10000).size(), 125u);
    EXPECT_EQ(browser.ReadAvailable(200), "");
    browser.Reset();
    EXPECT_TRUE(Eventually([&] { return HasLine("<1> → End Session."); }, 5000));
    flood.Stop();
}

// Level 8 hands out 16000 bytes per refill to all tunnels together, and
// nothing more until the next refill; the bytes arrive in order.
TEST_F(TunnelTest, TunnelsTogetherReceiveOneRefillPerRefill)
{
    const std::string pattern = PatternBytes(1 << 20);
    for (const int tunnels : {1, 8}) {
        host.GetThrottle().SetLevel(8);
        OriginServer origin(Flood());
        std::vector<std::unique_ptr<TestSocket>> browsers;
        for (int i = 0; i < tunnels; ++i) {
            browsers.push_back(std::make_unique<TestSocket>());
            OpenTunnel(*browsers.back(), origin.Port());
        }
        std::vector<std::string> received(tunnels);
        auto total = [&] {
            std::size_t sum = 0;
            for (const std::string& r : received) {
                sum += r.size();
            }
            return sum;
        };
        for (std::size_t refill = 1; refill <= 4; ++refill) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (total() < refill * Level8Refill && std::chrono::steady_clock::now() < deadline) {
                for (int i = 0; i < tunnels; ++i) {
                    received[i] += browsers[i]->ReadAvailable(5);
                }
            }
            ASSERT_EQ(total(), refill * Level8Refill) << tunnels << " tunnels, refill " << refill;
            // Nothing more arrives until the next refill.
            for (int i = 0; i < tunnels; ++i) {
                received[i] += browsers[i]->ReadAvailable(i == 0 ? 300 : 20);
            }
            ASSERT_EQ(total(), refill * Level8Refill) << tunnels << " tunnels, after refill " << refill;
            host.GetThrottle().Refill();
        }
        for (int i = 0; i < tunnels; ++i) {
            EXPECT_TRUE(received[i] == pattern.substr(0, received[i].size())) << "tunnel " << i;
        }
        origin.Stop();
        host.ForceExitAllSessions();
    }
}

// What an origin does not deliver goes back: a part of a grant, and the
// whole grant that meets the origin's end of stream; another tunnel receives
// it within the same refill.
TEST_F(TunnelTest, AllowanceTheOriginDoesNotFillGoesToOtherTunnels)
{
    host.GetThrottle().SetLevel(8);
    OriginServer shortOrigin([](OriginServer& server, TestSocket& connection, int) {
        connection.SendAll(std::string(1000, 's'));
        connection.ShutdownWrite();
        server.HoldUntilStopped();
    });
    TestSocket first;
    OpenTunnel(first, shortOrigin.Port());
    bool closed = false;
    EXPECT_EQ(first.ReadUntilClose(10000, &closed), std::string(1000, 's'));
    EXPECT_TRUE(closed);
    EXPECT_EQ(Allowance(), Level8Refill - 1000);

    OriginServer flood(Flood());
    TestSocket second;
    OpenTunnel(second, flood.Port());
    const std::string got = second.ReadExactly(Level8Refill - 1000, 10000);
    EXPECT_EQ(got.size(), Level8Refill - 1000);
    EXPECT_EQ(second.ReadAvailable(300), "");
    EXPECT_EQ(Allowance(), 0u);
    flood.Stop();
}

// Force exit and stop end tunnels that wait for allowance or for the origin.
TEST_F(TunnelTest, ForceExitAndStopEndWaitingTunnels)
{
    // Force exit first: the server stays for the stop that follows.
    for (const bool stop : {false, true}) {
        host.GetThrottle().SetLevel(0);
        OriginServer flood(Flood());
        OriginServer silent([](OriginServer& server, TestSocket&, int) { server.HoldUntilStopped(); });
        TestSocket paced;
        OpenTunnel(paced, flood.Port());
        EXPECT_EQ(paced.ReadExactly(125, 10000).size(), 125u);
        EXPECT_EQ(paced.ReadAvailable(200), "");
        TestSocket idle;
        OpenTunnel(idle, silent.Port());
        ASSERT_TRUE(silent.WaitForConnections(1, 5000));
        if (stop) {
            Within(20000, "stop", [&] { host.StopServer(); });
            host.ResetRelease();
        } else {
            Within(20000, "force exit", [&] { host.ForceExitAllSessions(); });
            EXPECT_EQ(host.Server()->SessionCount(), 0);
        }
        EXPECT_TRUE(paced.WaitClosed(5000));
        EXPECT_TRUE(idle.WaitClosed(5000));
        host.GetThrottle().SetLevel(-1);
    }
}

class CurlTunnelTest : public TunnelTest {
protected:
    void SetUp() override
    {
        TunnelTest::SetUp();
        if (!CommandSucceeds("curl --version && openssl version")) {
            GTEST_SKIP() << "curl or openssl is not installed";
        }
        scratch = std::make_unique<ScratchFolder>("zorvan-tunnel", port);
        origin = std::make_unique<TlsOrigin>(scratch->Folder());
        ASSERT_TRUE(origin->Started()) << origin->Failure();
        host.SetConnectPorts(std::to_string(origin->Port()).c_str());
    }

    void TearDown() override
    {
        origin.reset();
        scratch.reset();
        TunnelTest::TearDown();
    }

    // curl https through the engine, trusting the origin's certificate.
    std::string Curl(const std::string& arguments, int* status)
    {
        return RunCommand("curl -sS --max-time 60 --cacert " + origin->Certificate() + " -x http://127.0.0.1:" +
                              std::to_string(port) + " " + arguments + " 2>>" + Path("stderr"),
                          status);
    }

    std::string Url(const char* name) const
    {
        return "https://127.0.0.1:" + std::to_string(origin->Port()) + "/" + name;
    }

    std::string Path(const char* name) const { return scratch->Path(name); }

    static std::string RandomBytes(std::size_t n)
    {
        std::mt19937 generator(13);
        std::string bytes(n, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(generator() & 0xFF);
        }
        return bytes;
    }

    std::unique_ptr<ScratchFolder> scratch;
    std::unique_ptr<TlsOrigin> origin;
};

TEST_F(CurlTunnelTest, HttpsPagesArriveByteExact)
{
    const std::string page = "<html><body><h1>Hello over TLS</h1></body></html>\n";
    const std::string big = RandomBytes(3 * 1024 * 1024 + 17);
    origin->Serve("index.html", page);
    origin->Serve("big.bin", big);
    int status = -1;
    const std::string codes = Curl("-w '%{http_code}\\n' -o " + Path("page") + " " + Url("index.html") + " -o " +
                                       Path("big") + " " + Url("big.bin"),
                                   &status);
    EXPECT_EQ(status, 0) << ReadWholeFile(Path("stderr"));
    EXPECT_EQ(codes, "200\n200\n");
    EXPECT_TRUE(HasLine("<1> → CONNECT 127.0.0.1:" + std::to_string(origin->Port()) + " HTTP/1.1"));
    EXPECT_TRUE(HasLinePrefix("<1> ← recv "));
    EXPECT_EQ(ReadWholeFile(Path("page")), page);
    const std::string got = ReadWholeFile(Path("big"));
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
}

// Each tunnel's threads and sockets are gone once its session is reaped.
TEST_F(CurlTunnelTest, NoDescriptorOrThreadIsLeftAfterTunnelsEnd)
{
    origin->Serve("page.bin", RandomBytes(200000));
    const std::string parallel = [&] {
        std::string command;
        for (int i = 0; i < 8; ++i) {
            command += "(curl -sS --max-time 60 --cacert " + origin->Certificate() +
                " -x http://127.0.0.1:" + std::to_string(port) + " -o /dev/null -w '%{http_code}\\n' " +
                Url("page.bin") + ") & ";
        }
        return command + "wait";
    }();
    int status = -1;
    // A first round, so that whatever the process keeps after its first
    // threads and look-ups is there before counting.
    EXPECT_EQ(RunCommand(parallel, &status), "200\n200\n200\n200\n200\n200\n200\n200\n");
    host.ForceExitAllSessions();
    const int descriptors = CountEntries("/proc/self/fd");
    const int threads = CountEntries("/proc/self/task");
    EXPECT_EQ(RunCommand(parallel, &status), "200\n200\n200\n200\n200\n200\n200\n200\n");
    host.ForceExitAllSessions();
    EXPECT_EQ(host.Server()->SessionCount(), 0);
    EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= descriptors; }, 5000));
    EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") <= threads; }, 5000));
}

}  // namespace
