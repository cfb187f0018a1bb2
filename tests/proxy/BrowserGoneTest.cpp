// A relay whose browser has gone, and what happens to the allowance it held:
// the relay ends while it waits for the origin or for allowance, a grant it
// did not relay goes back to the throttle, and a pipelined request is never
// taken by the relay.
#include <atomic>
#include <chrono>
#include <string>

#include "foundation/ScopedLock.h"
#include "proxy/RecvThrottle.h"
#include "tests/proxy/EngineFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

int Allowance(RecvThrottle& throttle)
{
    ScopedLock guard(&throttle);
    return throttle.allowance;
}

int Refill(RecvThrottle& throttle)
{
    ScopedLock guard(&throttle);
    return throttle.refill;
}

// An origin that answers nothing and tells when the engine closed the connection.
struct SilentOrigin {
    std::atomic<bool> closedByEngine{false};
    OriginServer server{[this](OriginServer& s, TestSocket& connection, int) {
        s.RecordHead(connection.ReadHead(10000));
        if (connection.WaitClosed(20000)) {
            closedByEngine = true;
        }
    }};
};

TEST_F(EngineTest, ABrowserThatLeavesWhileTheOriginIsSilentEndsItsSession)
{
    for (const bool reset : {false, true}) {
        SilentOrigin origin;
        TestSocket browser;
        ASSERT_TRUE(browser.Connect(port));
        ASSERT_TRUE(browser.SendAll("GET /poll HTTP/1.1\r\n" + HostLine(origin.server.Port()) +
                                    "Proxy-Connection: Keep-Alive\r\n\r\n"));
        ASSERT_TRUE(origin.server.WaitForHeads(1, 10000));
        if (reset) {
            browser.Reset();
        } else {
            browser.Close();
        }
        EXPECT_TRUE(Eventually([&] { return origin.closedByEngine.load(); }, 5000)) << (reset ? "reset" : "close");
        // The session ends: its thread finishes a moment after the origin connection closed, and
        // only then may it be reaped.
        EXPECT_TRUE(Eventually(
            [&] {
                host.Server()->ReapSessions(0);
                return host.Server()->SessionCount() == 0;
            },
            5000));
    }
}

// The limit is set before the request, or while the response is held at
// full power, when the session had no reason to look at the browser. Then a
// smooth throttle shows when the relay has begun to wait.
TEST_F(EngineTest, ABrowserThatLeavesWhileItsRelayWaitsForAllowanceEndsIt)
{
    for (const bool limitedLater : {false, true}) {
        RecvThrottle& throttle = host.GetThrottle();
        throttle.SetSmooth(limitedLater ? 1 : 0);
        throttle.SetLevel(limitedLater ? RecvThrottle::FullPower : 0);
        std::atomic<bool> more{false};
        std::atomic<bool> closedByEngine{false};
        OriginServer origin([&](OriginServer& server, TestSocket& connection, int) {
            server.RecordHead(connection.ReadHead(10000));
            connection.SendAll("HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'a'));
            if (limitedLater) {
                Eventually([&] { return more.load(); }, 10000);
                connection.SendAll(std::string(5000, 'b'));
            }
            if (connection.WaitClosed(20000)) {
                closedByEngine = true;
            }
        });
        TestSocket browser;
        ASSERT_TRUE(browser.Connect(port));
        ASSERT_TRUE(browser.SendAll("GET /slow HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"));
        ASSERT_FALSE(browser.ReadHead(10000).empty());
        if (limitedLater) {
            ASSERT_EQ(browser.ReadExactly(5000, 10000).size(), 5000u);
            throttle.SetLevel(0);
            more = true;
            const std::size_t refill = static_cast<std::size_t>(Refill(throttle));
            ASSERT_EQ(browser.ReadExactly(refill, 10000).size(), refill);
            ASSERT_TRUE(Eventually([&] { return throttle.Waiting() == 1; }, 5000));
        } else {
            ASSERT_EQ(browser.ReadExactly(125, 10000).size(), 125u);
        }
        // No refill comes: the relay waits for allowance until it sees the browser gone.
        browser.Close();
        EXPECT_TRUE(Eventually([&] { return closedByEngine.load(); }, 5000)) << (limitedLater ? "later" : "before");
        EXPECT_EQ(Allowance(throttle), 0);
    }
}

// The end of a response hands the rest of its grant to the next download in
// the same refill.
TEST_F(EngineTest, TheAllowanceAFinishedResponseLeavesReachesTheNextOne)
{
    host.GetThrottle().SetLevel(5);  // 2000 bytes until the next refill; none comes
    const std::string first = PatternBytes(500);
    const std::string second = PatternBytes(1500);
    OriginServer origin([&](OriginServer& server, TestSocket& connection, int index) {
        server.RecordHead(connection.ReadHead(10000));
        connection.SendAll("HTTP/1.1 200 OK\r\n\r\n" + (index == 0 ? first : second));
        connection.Close();
    });
    EXPECT_EQ(Exchange("GET /a HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"), "HTTP/1.1 200 OK\r\n\r\n" + first);
    EXPECT_TRUE(Eventually([&] { return Allowance(host.GetThrottle()) == 1500; }, 5000));
    bool closed = false;
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll("GET /b HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"));
    EXPECT_EQ(browser.ReadUntilClose(5000, &closed), "HTTP/1.1 200 OK\r\n\r\n" + second);
    EXPECT_TRUE(closed);
}

// A pipelined request waits in the connection while the relay watches the
// browser, and is served next.
TEST_F(EngineTest, APipelinedRequestIsServedAfterASlowResponse)
{
    OriginServer origin([](OriginServer& server, TestSocket& connection, int index) {
        server.RecordHead(connection.ReadHead(10000));
        if (index == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        connection.SendAll(HttpResponse("answer" + std::to_string(index)));
        connection.Close();
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    const std::string request =
        "GET /p HTTP/1.1\r\n" + HostLine(origin.Port()) + "Proxy-Connection: Keep-Alive\r\n\r\n";
    ASSERT_TRUE(browser.SendAll(request + request));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(browser.ReadHead(10000),
                  "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nProxy-Connection: Keep-Alive\r\n\r\n");
        EXPECT_EQ(browser.ReadExactly(7, 10000), "answer" + std::to_string(i));
    }
    EXPECT_EQ(origin.ConnectionCount(), 2);
}

// Bytes an origin sends past its Content-Length never reach the browser,
// which reads the next response as it came.
TEST_F(EngineTest, BytesPastContentLengthAreNotTakenForTheNextResponse)
{
    OriginServer origin([](OriginServer& server, TestSocket& connection, int index) {
        server.RecordHead(connection.ReadHead(10000));
        connection.SendAll(index == 0 ? HttpResponse("first") + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfake"
                                      : HttpResponse("second"));
        connection.Close();
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    const std::string request =
        "GET /e HTTP/1.1\r\n" + HostLine(origin.Port()) + "Proxy-Connection: Keep-Alive\r\n\r\n";
    ASSERT_TRUE(browser.SendAll(request));
    EXPECT_EQ(browser.ReadHead(10000), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(browser.ReadExactly(5, 10000), "first");
    ASSERT_TRUE(browser.SendAll(request));
    EXPECT_EQ(browser.ReadHead(10000), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(browser.ReadExactly(6, 10000), "second");
}

}  // namespace
