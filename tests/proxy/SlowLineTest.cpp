// The engine as a slow line: smooth refills shared in turns, measured by
// browsers on loopback that timestamp every receive. Bounds that depend on
// the refill timer are taken from the timer's own recorded ticks, so that a
// loaded machine (a sanitizer build beside other tests) widens them by its
// own lateness instead of failing them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "proxy/RecvThrottle.h"
#include "tests/proxy/EngineFixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int Level8Rate = 32000;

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

// The longest time between two refills of the host's timer: 50 ms on an
// idle machine, more when the timer thread was held up.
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
    void Smooth(int level)
    {
        host.GetThrottle().SetSmooth(1);
        host.GetThrottle().SetLevel(level);
        ASSERT_EQ(host.StartRefillTimer(RecvThrottle::SmoothRefillPeriodMs), 1);
    }

    std::string Get(unsigned short originPort, const std::string& path)
    {
        return "GET " + path + " HTTP/1.1\r\n" + HostLine(originPort) + "\r\n";
    }
};

// Bytes arrive every refill, never in half-second lumps, and over whole
// seconds at the level's rate.
TEST_F(SlowLineTest, SmoothRefillsDeliverEveryFiftyMillisecondsAtTheRate)
{
    Smooth(8);
    const std::string body = PatternBytes(9 * Level8Rate);
    OriginServer origin(OriginServer::Respond(HttpResponse(body)));
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll(Get(origin.Port(), "/smooth")));
    const std::vector<Arrival> arrivals = ReadTimed(browser, HttpResponse(body).size(), Clock::now() + 60s);
    ASSERT_FALSE(arrivals.empty());
    // The first second holds what was left of the allowance at the start;
    // the last one the end of the body.
    const Clock::time_point from = arrivals.front().at + 1s;
    const Clock::time_point to = arrivals.back().at - 1s;
    long long longestGap = 0;
    std::size_t first = 0;
    std::size_t last = 0;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        if (arrivals[i - 1].at >= from && arrivals[i].at <= to) {
            longestGap = std::max(longestGap, Ms(arrivals[i].at - arrivals[i - 1].at));
        }
        if (first == 0 && arrivals[i].at >= from) {
            first = i;
        }
        if (arrivals[i].at <= to) {
            last = i;
        }
    }
    ASSERT_GT(last, first);
    const long long refillGap = LongestRefillInterval(host);
    // 10 ms for the relay's and the browser's threads to be woken.
    EXPECT_LE(longestGap, std::max(60LL, refillGap + 10)) << "longest refill interval " << refillGap << " ms";
    std::size_t bytes = 0;
    for (std::size_t i = first + 1; i <= last; ++i) {
        bytes += arrivals[i].bytes;
    }
    const double seconds = std::chrono::duration<double>(arrivals[last].at - arrivals[first].at).count();
    ASSERT_GE(seconds, 5.0);
    EXPECT_NEAR(bytes / seconds / Level8Rate, 1.0, 0.01) << bytes << " bytes in " << seconds << " s";
}

// Twenty downloads share the level in turns: each gets bytes at least once
// a second, and over ten seconds their shares differ by less than a tenth.
TEST_F(SlowLineTest, TwentyDownloadsShareTheLevelInTurns)
{
    Smooth(8);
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

}  // namespace
