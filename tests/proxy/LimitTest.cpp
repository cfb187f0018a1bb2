// The limits of sessions in the running engine: a browser that takes
// nothing, a tunnel idle both ways, and the number of sessions at once.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/proxy/EngineFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* Established = "HTTP/1.1 200 Connection established\r\n\r\n";

// An origin that sends a response without end, as fast as it goes out, and
// tells when the engine closed the connection.
struct EndlessOrigin {
    std::atomic<bool> closedByEngine{false};
    OriginServer server{[this](OriginServer& s, TestSocket& connection, int) {
        s.RecordHead(connection.ReadHead(10000));
        if (!connection.SendAll("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")) {
            return;
        }
        const std::string chunk(64 * 1024, 'e');
        while (!s.Stopping()) {
            if (!connection.SendAll(chunk)) {
                closedByEngine = true;
                return;
            }
        }
    }};
};

SessionLimits Limits(win32::DWORD browserIdleMs, win32::DWORD tunnelIdleMs, int maxSessions)
{
    SessionLimits limits;
    limits.browserIdleMs = browserIdleMs;
    limits.tunnelIdleMs = tunnelIdleMs;
    limits.maxSessions = maxSessions;
    return limits;
}

std::string Get(unsigned short originPort)
{
    return "GET /big HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(originPort) + "\r\n\r\n";
}

TEST_F(EngineTest, ABrowserThatTakesNothingEndsItsSessionAfterTheIdleTime)
{
    host.SetSessionLimits(Limits(1000, 600000, 2000));
    EndlessOrigin origin;
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll(Get(origin.server.Port())));
    ASSERT_EQ(browser.ReadHead(10000).rfind("HTTP/1.1 200 OK", 0), 0u);
    // From here the browser reads nothing: the buffers fill, then the relay's send waits.
    EXPECT_TRUE(Eventually([&] { return origin.closedByEngine.load(); }, 30000));
    EXPECT_TRUE(Eventually(
        [&] {
            return HasLinePrefix(
                "<1> ← The browser took nothing for 1 s while there was more for it; the session ends.");
        },
        10000));
}

// The pauses between reads are shorter than the limit, though each is long
// enough for the relay's send to wait.
TEST_F(EngineTest, ABrowserThatReadsWithPausesGetsTheWholeBody)
{
    host.SetSessionLimits(Limits(1000, 600000, 2000));
    const std::string body = PatternBytes(6 * 1024 * 1024);
    OriginServer origin(OriginServer::Respond(HttpResponse(body)));
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll(Get(origin.Port())));
    const std::string head = browser.ReadHead(10000);
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    std::string received;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (received.size() < body.size() && Clock::now() < deadline) {
        const std::string part =
            browser.ReadExactly(std::min<std::size_t>(64 * 1024, body.size() - received.size()), 10000);
        if (part.empty()) {
            break;
        }
        received += part;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body);
    EXPECT_FALSE(HasLinePrefix("<1> ← The browser took nothing"));
}

TEST_F(EngineTest, ATunnelThatCarriesNothingEitherWayEndsAfterItsIdleTime)
{
    host.SetConnectPorts("*");
    host.SetSessionLimits(Limits(60000, 1000, 2000));
    // A byte every 200 ms for three times the limit, then silence.
    OriginServer origin([](OriginServer& server, TestSocket& connection, int) {
        for (int i = 0; i < 15 && !server.Stopping(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!connection.SendAll("t")) {
                return;
            }
        }
        server.HoldUntilStopped();
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    const std::string target = "127.0.0.1:" + std::to_string(origin.Port());
    ASSERT_TRUE(browser.SendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    ASSERT_EQ(browser.ReadHead(10000), Established);
    EXPECT_EQ(browser.ReadExactly(15, 30000), std::string(15, 't'));
    EXPECT_FALSE(HasLinePrefix("<1> ← The tunnel carried nothing"));
    EXPECT_TRUE(browser.WaitClosed(30000));
    EXPECT_TRUE(HasLine("<1> ← The tunnel carried nothing either way for 1 s; it ends."));
}

// A response that holds its session open until the origin is stopped.
OriginServer::Handler HeldResponse()
{
    return [](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(10000));
        if (connection.SendAll("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nheld")) {
            server.HoldUntilStopped();
        }
    };
}

TEST_F(EngineTest, AtTheSessionLimitTheNextBrowserIsAnswered503)
{
    constexpr int Limit = 3;
    host.SetSessionLimits(Limits(60000, 600000, Limit));
    OriginServer origin(HeldResponse());
    std::vector<std::unique_ptr<TestSocket>> held;
    for (int i = 0; i < Limit; ++i) {
        held.push_back(std::make_unique<TestSocket>());
        ASSERT_TRUE(held.back()->Connect(port));
        ASSERT_TRUE(held.back()->SendAll(Get(origin.Port())));
        ASSERT_EQ(held.back()->ReadHead(10000).rfind("HTTP/1.1 200 OK", 0), 0u);
    }

    bool closed = false;
    const std::string refused = Exchange(Get(origin.Port()), &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("at most 3 sessions at once (its MaxSessions setting)"), std::string::npos) << refused;
    EXPECT_TRUE(HasLine("<4> ← HTTP/1.1 503 Service Unavailable"));
    EXPECT_EQ(origin.ConnectionCount(), Limit);

    // One session fewer, and the next browser is served.
    held.front()->Close();
    EXPECT_TRUE(Eventually(
        [&] {
            TestSocket browser;
            return browser.Connect(port) && browser.SendAll(Get(origin.Port())) &&
                browser.ReadHead(10000).rfind("HTTP/1.1 200 OK", 0) == 0;
        },
        30000));
    origin.Stop();
}

// Far more browsers at once than the limit: every one is served, refused
// with 503 or closed, and the sessions end with the burst.
TEST_F(EngineTest, ABurstBeyondTheSessionLimitIsRefusedAndLeavesNoSession)
{
    constexpr int Limit = 5;
    constexpr int Burst = 300;
    host.SetSessionLimits(Limits(60000, 600000, Limit));
    OriginServer origin(HeldResponse(), 64);
    std::vector<std::unique_ptr<TestSocket>> browsers;
    for (int i = 0; i < Burst; ++i) {
        browsers.push_back(std::make_unique<TestSocket>());
        ASSERT_TRUE(browsers.back()->Connect(port));
        browsers.back()->SendAll(Get(origin.Port()));
    }
    int served = 0;
    int refused = 0;
    for (auto& browser : browsers) {
        EXPECT_LE(host.Server()->SessionCount(), Limit + ProxySessionServer::RefusalLimit);
        const std::string head = browser->ReadHead(20000);
        served += head.rfind("HTTP/1.1 200 OK", 0) == 0 ? 1 : 0;
        refused += head.rfind("HTTP/1.1 503", 0) == 0 ? 1 : 0;
        EXPECT_TRUE(head.empty() || head.rfind("HTTP/1.1 200 OK", 0) == 0 || head.rfind("HTTP/1.1 503", 0) == 0)
            << head;
    }
    EXPECT_EQ(served, Limit);
    EXPECT_GT(refused, 0);
    browsers.clear();
    origin.Stop();
    EXPECT_TRUE(Eventually(
        [&] {
            TestSocket next;
            next.Connect(port);
            return host.Server()->SessionCount() <= 1;
        },
        30000));
}

}  // namespace
