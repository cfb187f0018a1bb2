// The engine as a slow line: smooth refills shared in turns, a round-trip
// time on every browser connection, and both together, measured by browsers
// on loopback that timestamp every receive. Bounds that depend on the refill
// timer are taken from the timer's own recorded ticks, so that a loaded
// machine widens them by its own lateness instead of failing them; bounds on
// thread wake-ups add SchedulingMs, which is larger on sanitizer builds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/TcpSocket.h"
#include "proxy/DelayLine.h"
#include "proxy/RecvThrottle.h"
#include "tests/proxy/EngineFixture.h"
#include "tests/proxy/TlsOrigin.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int Level8Rate = 32000;
// For the relay's, the line's and the browser's threads to be woken and run
// one after another: generous under a sanitizer, which slows every thread
// switch, on a machine that runs other tests beside.
// For the relay's, the line's and the browser's threads to be woken after a
// refill: a gap between two arrivals may exceed the gap between their
// refills by WakeMs. Both stay well below the half second that refills
// without smoothing leave between arrivals.
#if ZORVAN_SANITIZED
constexpr long long SchedulingMs = 400;
constexpr long long WakeMs = 200;
#else
constexpr long long SchedulingMs = 80;
constexpr long long WakeMs = 80;
#endif

struct Arrival {
    Clock::time_point at;
    std::size_t bytes;
};

// Reads until `total` bytes have come, the peer closes or the deadline;
// every receive timestamped.
std::vector<Arrival> ReadTimed(TestSocket& socket, std::size_t total, Clock::time_point deadline)
{
    std::vector<Arrival> arrivals;
    std::size_t got = 0;
    while (got < total && Clock::now() < deadline) {
        const std::string bytes = socket.ReadAvailable(100);
        if (!bytes.empty()) {
            arrivals.push_back({Clock::now(), bytes.size()});
            got += bytes.size();
        } else if (!socket.IsOpen() || socket.WaitClosed(0)) {
            break;
        }
    }
    return arrivals;
}

long long Ms(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A download's rate from its arrivals, which come right after refills: the
// bytes after the first arrival at or past `from`, up to the last one at or
// before `to`, over the time between those two, so that whole refills count.
struct Rate {
    double bytesPerSecond = 0;
    double seconds = 0;
    long long longestGapMs = 0;  // between two arrivals in the window
};

Rate MeasureRate(const std::vector<Arrival>& arrivals, Clock::time_point from, Clock::time_point to)
{
    Rate rate;
    std::size_t first = arrivals.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        if (first == arrivals.size() && arrivals[i].at >= from) {
            first = i;
        }
        if (arrivals[i].at <= to) {
            last = i;
        }
    }
    if (first >= last) {
        return rate;
    }
    std::size_t bytes = 0;
    for (std::size_t i = first + 1; i <= last; ++i) {
        bytes += arrivals[i].bytes;
        rate.longestGapMs = std::max(rate.longestGapMs, Ms(arrivals[i].at - arrivals[i - 1].at));
    }
    rate.seconds = std::chrono::duration<double>(arrivals[last].at - arrivals[first].at).count();
    rate.bytesPerSecond = bytes / rate.seconds;
    return rate;
}

// The longest time between two refills of the host's timer: the period on
// an idle machine, more when the timer thread was held up.
long long LongestRefillInterval(StandaloneHost& host)
{
    const std::vector<win32::DWORD> times = host.RefillTimes();
    long long longest = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
        longest = std::max<long long>(longest, times[i] - times[i - 1]);
    }
    return longest;
}

class SlowLineTest : public EngineTest {
protected:
    void Throttle(int level, int smooth)
    {
        host.GetThrottle().SetSmooth(smooth);
        host.GetThrottle().SetLevel(level);
        ASSERT_EQ(host.StartRefillTimer(host.GetThrottle().GetRefillPeriod()), 1);
    }

    static std::string Get(unsigned short originPort, const std::string& path, bool keepAlive = false)
    {
        return "GET " + path + " HTTP/1.1\r\n" + HostLine(originPort) +
            (keepAlive ? "Proxy-Connection: Keep-Alive\r\n" : "") + "\r\n";
    }

    // A mebibyte at level 8 over a line of 200 ms: at the level's rate over
    // whole seconds.
    Rate MebibyteOverALine(int smooth)
    {
        host.GetThrottle().SetLatency(200);
        Throttle(8, smooth);
        const Rate rate = DownloadRate(1 << 20);
        EXPECT_GE(rate.seconds, 20.0);
        EXPECT_NEAR(rate.bytesPerSecond / Level8Rate, 1.0, 0.01) << rate.seconds << " s";
        return rate;
    }

    // A body of `bytes` through the engine, and its rate over
    // whole seconds: the first second (the allowance left at the start, and
    // the line's delay) and the last are left out.
    Rate DownloadRate(std::size_t bytes)
    {
        const std::string response = HttpResponse(PatternBytes(bytes));
        OriginServer origin(OriginServer::Respond(response));
        TestSocket browser;
        if (!browser.Connect(port) || !browser.SendAll(Get(origin.Port(), "/rate"))) {
            ADD_FAILURE() << "no browser connection";
            return Rate();
        }
        const std::vector<Arrival> arrivals = ReadTimed(browser, response.size(), Clock::now() + 90s);
        if (arrivals.size() < 2) {
            ADD_FAILURE() << "nothing arrived";
            return Rate();
        }
        return MeasureRate(arrivals, arrivals.front().at + 1s, arrivals.back().at - 1s);
    }
};

// Bytes arrive every refill, never in half-second lumps, and over whole
// seconds at the level's rate.
TEST_F(SlowLineTest, SmoothRefillsDeliverEveryFiftyMillisecondsAtTheRate)
{
    Throttle(8, 1);
    const Rate rate = DownloadRate(9 * Level8Rate);
    ASSERT_GE(rate.seconds, 5.0);
    const long long refillGap = LongestRefillInterval(host);
    EXPECT_LE(rate.longestGapMs, std::max(60LL, refillGap + WakeMs))
        << "longest refill interval " << refillGap << " ms";
    EXPECT_NEAR(rate.bytesPerSecond / Level8Rate, 1.0, 0.01) << rate.seconds << " s";
}

// Twenty downloads share the level in turns: each gets bytes at least once
// a second, and over ten seconds their shares differ by less than a tenth.
TEST_F(SlowLineTest, TwentyDownloadsShareTheLevelInTurns)
{
    Throttle(8, 1);
    constexpr int Downloads = 20;
    // More than twenty downloads receive in the fifteen seconds.
    const std::string response = HttpResponse(PatternBytes(40000));
    OriginServer origin(OriginServer::Respond(response), Downloads);
    std::vector<std::vector<Arrival>> arrivals(Downloads);
    std::vector<std::thread> browsers;
    std::atomic<bool> stop{false};
    const Clock::time_point deadline = Clock::now() + 60s;
    for (int i = 0; i < Downloads; ++i) {
        browsers.emplace_back([&, i] {
            TestSocket browser;
            browser.StopWhen(&stop);
            if (browser.Connect(port) && browser.SendAll(Get(origin.Port(), "/d" + std::to_string(i)))) {
                arrivals[i] = ReadTimed(browser, response.size(), deadline);
            }
        });
    }
    // A few seconds after the last connection every download has had its
    // first turns, and the origins' first bytes (which may come in parts,
    // making a turn short) are through; the ten seconds after that are
    // measured.
    ASSERT_TRUE(origin.WaitForConnections(Downloads, 20000));
    std::this_thread::sleep_for(4s);
    const Clock::time_point started = Clock::now();
    std::this_thread::sleep_for(11s);
    stop = true;
    for (auto& b : browsers) {
        b.join();
    }
    const Clock::time_point from = started;
    const Clock::time_point to = started + 10s;
    const long long refillGap = LongestRefillInterval(host);
    std::size_t least = SIZE_MAX;
    std::size_t most = 0;
    for (int i = 0; i < Downloads; ++i) {
        SCOPED_TRACE(i);
        std::size_t share = 0;
        Clock::time_point previous = from;
        long long longestGap = 0;
        for (const Arrival& a : arrivals[i]) {
            if (a.at < from || a.at > to) {
                continue;
            }
            share += a.bytes;
            longestGap = std::max(longestGap, Ms(a.at - previous));
            previous = a.at;
        }
        longestGap = std::max(longestGap, Ms(to - previous));
        // A turn comes round every 20 x 1500 bytes / 32000 bytes/s, under
        // a second; a late refill tick delays it by its lateness.
        EXPECT_LE(longestGap, 1000 + std::max(0LL, refillGap - 50)) << "longest refill interval " << refillGap;
        least = std::min(least, share);
        most = std::max(most, share);
    }
    EXPECT_LE(static_cast<double>(most - least) / most, 0.10) << least << " to " << most << " bytes";
}

// A page of small objects on one kept connection: with smooth refills the
// heads are paced as the bodies are, so heads and bodies together arrive at
// the level's rate. The heads are a real server's size, so that unpaced
// heads would come out 6 % fast.
TEST_F(SlowLineTest, SmoothPacingCountsTheHeads)
{
    Throttle(8, 1);
    constexpr int Objects = 48;
    const std::string headers =
        "Server: origin/1.0\r\nDate: Mon, 21 Dec 2026 10:00:00 GMT\r\nContent-Type: image/png\r\n"
        "Cache-Control: max-age=3600\r\nETag: \"5f2a-0123456789abcdef0123456789abcdef\"\r\n"
        "Last-Modified: Sun, 20 Dec 2026 09:00:00 GMT\r\nAccept-Ranges: bytes\r\n"
        "X-Request-Id: 0123456789abcdef0123456789abcdef0123456789abcdef\r\n";
    const std::string response = HttpResponse(PatternBytes(6000), headers);
    OriginServer origin(OriginServer::Respond(response));
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    std::vector<Arrival> arrivals;
    const Clock::time_point deadline = Clock::now() + 60s;
    std::size_t relayed = 0;
    for (int i = 0; i < Objects; ++i) {
        ASSERT_TRUE(browser.SendAll(Get(origin.Port(), "/o" + std::to_string(i), true)));
        // What the browser gets: the head with Proxy-Connection, then the body.
        const std::size_t length = response.size() + std::string("Proxy-Connection: Keep-Alive\r\n").size();
        const std::vector<Arrival> got = ReadTimed(browser, length, deadline);
        std::size_t bytes = 0;
        for (const Arrival& a : got) {
            bytes += a.bytes;
        }
        ASSERT_EQ(bytes, length) << "object " << i;
        relayed += bytes;
        arrivals.insert(arrivals.end(), got.begin(), got.end());
    }
    ASSERT_GT(relayed - Objects * 6000, Objects * 300u);
    const Rate rate = MeasureRate(arrivals, arrivals.front().at + 500ms, arrivals.back().at);
    ASSERT_GE(rate.seconds, 5.0);
    EXPECT_NEAR(rate.bytesPerSecond / Level8Rate, 1.0, 0.01) << rate.seconds << " s";
}

// With a round-trip time a request's first byte comes a round trip after it
// was sent, and two on a new connection, whose line is up only a round trip
// after the connect; the throttle adds at most one refill.
TEST_F(SlowLineTest, ARequestCostsARoundTripAndANewConnectionTwo)
{
    constexpr long long RoundTrip = 200;
    host.GetThrottle().SetLatency(RoundTrip);
    Throttle(8, 1);
    OriginServer origin(OriginServer::Respond(HttpResponse("x")));
    struct Case {
        const char* name;
        int pauseMs;  // between the connect and the request
        int kept;  // the request goes on a kept connection after a first one
        long long roundTrips;
    };
    const Case cases[] = {
        {"sent at the connect", 0, 0, 2},
        {"sent once the line is up", 300, 0, 1},
        {"the second on a kept connection", 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSocket browser;
        // The line's connection counts from the proxy's accept, which may come before
        // this thread runs again after its connect.
        const Clock::time_point connecting = Clock::now();
        ASSERT_TRUE(browser.Connect(port));
        if (c.kept != 0) {
            ASSERT_TRUE(browser.SendAll(Get(origin.Port(), "/first", true)));
            ASSERT_FALSE(browser.ReadHead(10000).empty());
            ASSERT_EQ(browser.ReadExactly(1, 10000), "x");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        const Clock::time_point sent = c.pauseMs == 0 && c.kept == 0 ? connecting : Clock::now();
        ASSERT_TRUE(browser.SendAll(Get(origin.Port(), "/timed", true)));
        ASSERT_FALSE(browser.ReadAvailable(10000).empty());
        const long long took = Ms(Clock::now() - sent);
        const long long expected = c.roundTrips * RoundTrip;
        EXPECT_GE(took, expected);
        EXPECT_LE(took, expected + LongestRefillInterval(host) + SchedulingMs)
            << "longest refill interval " << LongestRefillInterval(host) << " ms";
    }
}

// The delay does not cost rate: a mebibyte at level 8 with a round-trip time
// arrives at the level's rate, with half-second and with smooth refills.
TEST_F(SlowLineTest, AMebibyteOverALineKeepsTheRate)
{
    MebibyteOverALine(0);
}

TEST_F(SlowLineTest, AMebibyteOverALineKeepsTheRateWithSmoothRefills)
{
    const Rate rate = MebibyteOverALine(1);
    EXPECT_LE(rate.longestGapMs, std::max(60LL, LongestRefillInterval(host) + WakeMs));
}

// Force Exit (and the menu's Stop, which ends sessions the same way) and
// program exit end a session whose bytes are on the line at once, without
// waiting for the line to deliver them: what was on it is dropped.
TEST_F(SlowLineTest, ForceExitAndExitEndDelayedSessionsAtOnce)
{
    constexpr int RoundTrip = 2000;
    struct Case {
        const char* name;
        bool exitProgram;  // else Force Exit
        bool answered;  // the answer is on the line to the browser, else the request to the origin
    };
    const Case cases[] = {
        {"Force Exit, the request on the line", false, false},
        {"Force Exit, the answer on the line", false, true},
        {"exit, the answer on the line", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (host.Server() == nullptr) {
            host.ResetRelease();
            ASSERT_EQ(host.StartServer(0), 1);
            port = host.Port();
        }
        host.GetThrottle().SetLatency(RoundTrip);
        std::atomic<bool> answered{false};
        OriginServer origin([&](OriginServer& server, TestSocket& connection, int) {
            server.RecordHead(connection.ReadHead(10000));
            connection.SendAll(HttpResponse(PatternBytes(200000)));
            answered = true;
            server.HoldUntilStopped();
        });
        TestSocket browser;
        ASSERT_TRUE(browser.Connect(port));
        ASSERT_TRUE(browser.SendAll(Get(origin.Port(), "/held")));
        if (c.answered) {
            // The head reaches the origin a round trip and a half after the
            // connect; its answer then spends a second on the line.
            ASSERT_TRUE(Eventually([&] { return answered.load(); }, 10000));
        } else {
            ASSERT_TRUE(origin.WaitForConnections(1, 10000));
        }
        const Clock::time_point start = Clock::now();
        if (c.exitProgram) {
            host.StopServer();
        } else {
            host.ForceExitAllSessions();
        }
        EXPECT_LT(Ms(Clock::now() - start), RoundTrip / 2);
        bool closed = false;
        EXPECT_EQ(browser.ReadUntilClose(RoundTrip / 2, &closed), "");
        EXPECT_TRUE(closed);
        EXPECT_LT(Ms(Clock::now() - start), RoundTrip / 2);
        origin.Stop();
        if (!c.answered) {
            // The origin connection ended before the head left the line.
            ASSERT_TRUE(origin.WaitForHeads(1, 10000));
            EXPECT_EQ(origin.Heads()[0], "");
        }
        host.GetThrottle().SetLatency(0);
    }
}

// A line holds at most one round trip of bytes at the level's rate (at
// least 64 KiB, 1 MiB without a limit); more waits until bytes go out, and
// Stop ends that wait at once.
TEST_F(SlowLineTest, ALineHoldsAtMostOneRoundTripOfBytes)
{
    OriginServer origin([](OriginServer& server, TestSocket&, int) { server.HoldUntilStopped(); });
    struct Case {
        int level;
        int roundTrip;
        int chunks;  // of 16 KiB that fit
    };
    // Full Power: 1 MiB; level 8 with 10 s: 320000 bytes; level 0 with 1 s: 64 KiB.
    const Case cases[] = {{-1, 10000, 64}, {8, 10000, 19}, {0, 1000, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        host.GetThrottle().SetLevel(c.level);
        TcpSocket socket;
        socket.SetRemoteAddress(IpAddress::V4(win32::htonl(0x7F000001)));
        ASSERT_NE(socket.Create(), win32::INVALID_SOCKET);
        socket.service.SetPort(origin.Port(), 0);
        win32::sockaddr_storage remote;
        const int length = socket.GetRemoteRecord(remote);
        ASSERT_EQ(win32::connect(socket.Handle(), reinterpret_cast<win32::sockaddr*>(&remote), length), 0);
        auto line = std::make_unique<DelayLine>(&socket, c.roundTrip / 2, win32::GetTickCount());
        std::atomic<int> queued{0};
        std::atomic<int> last{-1};
        std::thread sender([&] {
            const std::string chunk(16384, 'q');
            while (line->Send(chunk.data(), static_cast<int>(chunk.size())) != 0) {
                ++queued;
            }
            last = queued.load();
        });
        EXPECT_TRUE(Eventually([&] { return queued.load() >= c.chunks; }, 10000));
        // Nothing goes out for half the round trip, so no more fits meanwhile.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(queued.load(), c.chunks);
        const Clock::time_point start = Clock::now();
        line->Stop();
        sender.join();
        EXPECT_LT(Ms(Clock::now() - start), 1000);
        EXPECT_EQ(last.load(), c.chunks);
        line.reset();
    }
}

// A TLS handshake inside a tunnel over a line costs what it costs on a line:
// the CONNECT is answered once the line's connection is up, a round trip
// after the connect, and the handshake adds its own round trips (one for
// TLS 1.3, two for TLS 1.2), each there and back through the delay lines.
TEST_F(SlowLineTest, ATunnelsTlsHandshakeCostsItsRoundTrips)
{
    if (!CommandSucceeds("openssl version && python3 --version")) {
        GTEST_SKIP() << "openssl or python3 is not installed";
    }
    ScratchFolder scratch("zorvan-slowline", port);
    TlsOrigin tls(scratch.Folder());
    ASSERT_TRUE(tls.Started()) << tls.Failure();
    host.SetConnectPorts(std::to_string(tls.Port()).c_str());
    // Milliseconds from the start of s_client to the end of its handshake.
    const auto handshake = [&](const char* version) {
        const std::string command = "python3 -c 'import subprocess, sys, time\n"
                                    "start = time.monotonic()\n"
                                    "p = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE,"
                                    " stderr=subprocess.STDOUT)\n"
                                    "for line in p.stdout:\n"
                                    "    if b\"CONNECTION ESTABLISHED\" in line:\n"
                                    "        print(int((time.monotonic() - start) * 1000))\n"
                                    "        break\n"
                                    "p.kill()\n"
                                    "p.wait()' openssl s_client -brief -proxy 127.0.0.1:" +
            std::to_string(port) + " -connect 127.0.0.1:" + std::to_string(tls.Port()) + " " + version;
        int status = 0;
        const std::string out = RunCommand(command, &status);
        return out.empty() ? -1LL : std::stoll(out);
    };
    constexpr long long RoundTrip = 400;
    host.GetThrottle().SetLatency(RoundTrip);
    {
        TestSocket browser;
        const Clock::time_point connected = Clock::now();
        ASSERT_TRUE(browser.Connect(port));
        const std::string target = "127.0.0.1:" + std::to_string(tls.Port());
        ASSERT_TRUE(browser.SendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
        EXPECT_EQ(browser.ReadHead(10000), "HTTP/1.1 200 Connection established\r\n\r\n");
        const long long took = Ms(Clock::now() - connected);
        EXPECT_GE(took, RoundTrip);
        EXPECT_LE(took, RoundTrip + SchedulingMs);
    }
    struct Case {
        const char* version;
        long long roundTrips;
    };
    for (const Case& c : {Case{"-tls1_3", 2}, Case{"-tls1_2", 3}}) {
        SCOPED_TRACE(c.version);
        host.GetThrottle().SetLatency(0);
        const long long direct = handshake(c.version);
        ASSERT_GT(direct, 0);
        host.GetThrottle().SetLatency(RoundTrip);
        const long long delayed = handshake(c.version);
        EXPECT_GE(delayed, c.roundTrips * RoundTrip);
        // One more round trip would be well past this.
        EXPECT_LE(delayed, c.roundTrips * RoundTrip + direct + SchedulingMs / 2) << "without the line " << direct;
    }
}

}  // namespace
