// A throttled download that keeps reading, at the slowest level, for a
// minute: waiting for allowance is never idleness, however slow the level.
// It takes that minute, so it has an executable (and a time limit) of its own.
#include <string>

#include "tests/proxy/EngineFixture.h"

namespace {

TEST_F(EngineTest, AThrottledDownloadThatKeepsReadingIsNeverCut)
{
    // Idle limits far shorter than the download: only a browser that takes
    // nothing is idle.
    SessionLimits limits;
    limits.browserIdleMs = 2000;
    limits.tunnelIdleMs = 2000;
    host.SetSessionLimits(limits);
    host.GetThrottle().SetLevel(0);  // 250 bytes/s
    ASSERT_EQ(host.StartRefillTimer(500), 1);
    const std::string body = PatternBytes(15000);  // a minute at 250 bytes/s
    OriginServer origin(OriginServer::Respond(HttpResponse(body)));

    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll("GET /slow HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"));
    const std::string head = browser.ReadHead(10000);
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    // Three minutes allow for a loaded machine; the throttle makes it one.
    const std::string received = browser.ReadExactly(body.size(), 180000);
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body);
    EXPECT_FALSE(HasLinePrefix("<1> ← The browser took nothing"));
}

}  // namespace
