// Request bodies, response relaying, keep-alive cycles and the response
// head rewrite through a running engine.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "tests/proxy/EngineFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST_F(EngineTest, PostBodyIsForwardedWholeWhileTheResponseIsRelayed)
{
    const std::string body = PatternBytes(300000);
    std::mutex mutex;
    std::string received;
    OriginServer origin([&](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(10000));
        // The response starts before the body has arrived.
        connection.SendAll("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
        std::string got = connection.ReadExactly(body.size(), 15000);
        {
            std::lock_guard<std::mutex> lock(mutex);
            received = got;
        }
        connection.SendAll("cd");
        connection.Close();
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll("POST http://127.0.0.1:" + std::to_string(origin.Port()) + "/upload HTTP/1.1\r\n" +
                                HostLine(origin.Port()) + "Content-Length: " + std::to_string(body.size()) +
                                "\r\nProxy-Connection: Keep-Alive\r\n\r\n"));
    // A request with a body is never kept alive, whatever the browser asked.
    EXPECT_EQ(browser.ReadHead(10000), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(browser.ReadExactly(2, 10000), "ab");
    for (std::size_t at = 0; at < body.size(); at += 100000) {
        ASSERT_TRUE(browser.SendAll(body.substr(at, 100000)));
    }
    EXPECT_EQ(browser.ReadExactly(2, 15000), "cd");
    // A request that is not a GET ends its session when the response has ended.
    EXPECT_TRUE(browser.WaitClosed(10000));
    origin.Stop();
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body);
    ASSERT_EQ(origin.Heads().size(), 1u);
    EXPECT_EQ(origin.Heads()[0],
              "POST /upload HTTP/1.1\r\n" + HostLine(origin.Port()) + "Content-Length: " + std::to_string(body.size()) +
                  "\r\nUser-Agent: Zorvan-Teskel/1.01\r\nConnection: close\r\n\r\n");
}

TEST_F(EngineTest, TenMebibyteBodyArrivesByteExact)
{
    const std::string body = PatternBytes(10 * 1024 * 1024);
    OriginServer origin(OriginServer::Respond(HttpResponse(body)));
    bool closed = false;
    const std::string response = Exchange("GET /big HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n", &closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(response.size(), HttpResponse(body).size());
    EXPECT_TRUE(response == HttpResponse(body));
    // One statistics line, rewritten to the final count.
    bool found = false;
    for (const std::string& line : host.LineTexts()) {
        if (line.rfind("<1> ← recv ", 0) == 0) {
            EXPECT_FALSE(found) << "a second statistics line: " << line;
            found = true;
            EXPECT_NE(line.find("recv  10485760 /  10485760 Byte ("), std::string::npos) << line;
            EXPECT_NE(line.find(":  100 % )."), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(found);
}

// Chunks of every size up to 100 KiB, cut into sends that end anywhere in a
// size line or its data; the next request on the connection is served.
TEST_F(EngineTest, ATenMebibyteChunkedBodyArrivesByteExactOnAKeptConnection)
{
    const std::string data = PatternBytes(10 * 1024 * 1024);
    std::string chunked;
    for (std::size_t at = 0, size = 1; at < data.size(); at += size, size = (size * 7 + 3) % 102400 + 1) {
        const std::size_t length = size < data.size() - at ? size : data.size() - at;
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", length);
        chunked += line + data.substr(at, length) + "\r\n";
    }
    chunked += "0\r\n\r\n";
    OriginServer origin([&](OriginServer& server, TestSocket& connection, int index) {
        server.RecordHead(connection.ReadHead(10000));
        if (index == 1) {
            connection.SendAll(HttpResponse("next"));
            return;
        }
        connection.SendAll("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (std::size_t at = 0; at < chunked.size(); at += 65521) {
            connection.SendAll(chunked.substr(at, 65521));
        }
        server.HoldUntilStopped();
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    const std::string request =
        "GET /big HTTP/1.1\r\n" + HostLine(origin.Port()) + "Proxy-Connection: Keep-Alive\r\n\r\n";
    ASSERT_TRUE(browser.SendAll(request));
    EXPECT_EQ(browser.ReadHead(10000),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    const std::string body = browser.ReadExactly(chunked.size(), 30000);
    ASSERT_EQ(body.size(), chunked.size());
    EXPECT_TRUE(body == chunked);
    ASSERT_TRUE(browser.SendAll(request));
    EXPECT_EQ(browser.ReadHead(10000), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(browser.ReadExactly(4, 10000), "next");
}

TEST_F(EngineTest, KeepAliveGetsUseOneBrowserConnectionAndNewOriginConnections)
{
    OriginServer origin([](OriginServer& server, TestSocket& connection, int index) {
        server.RecordHead(connection.ReadHead(10000));
        connection.SendAll(HttpResponse("reply" + std::to_string(index), "Connection: keep-alive\r\n"));
        connection.Close();
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(browser.SendAll("GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/r" + std::to_string(i) +
                                    " HTTP/1.1\r\n" + HostLine(origin.Port()) +
                                    "Proxy-Connection: keep-alive\r\n\r\n"));
        EXPECT_EQ(browser.ReadHead(10000),
                  "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nProxy-Connection: Keep-Alive\r\n\r\n");
        EXPECT_EQ(browser.ReadExactly(6, 10000), "reply" + std::to_string(i));
    }
    EXPECT_EQ(origin.ConnectionCount(), 3);
    const auto heads = origin.Heads();
    ASSERT_EQ(heads.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(heads[i],
                  "GET /r" + std::to_string(i) + " HTTP/1.1\r\n" + HostLine(origin.Port()) +
                      "User-Agent: Zorvan-Teskel/1.01\r\nConnection: close\r\n\r\n");
    }
    // One session served all three.
    EXPECT_EQ(host.Server()->SessionCount(), 1);
}

TEST_F(EngineTest, AnIdleKeepAliveConnectionEndsAfterThreeSeconds)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("x")));
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(
        browser.SendAll("GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) + "Proxy-Connection: Keep-Alive\r\n\r\n"));
    ASSERT_FALSE(browser.ReadHead(10000).empty());
    ASSERT_EQ(browser.ReadExactly(1, 10000), "x");
    const auto idleFrom = Clock::now();
    EXPECT_FALSE(browser.WaitClosed(2000)) << "closed before the three seconds were up";
    EXPECT_TRUE(browser.WaitClosed(10000));
    EXPECT_GE(Clock::now() - idleFrom, std::chrono::milliseconds(2900));
    EXPECT_TRUE(browser.pending.empty());
}

TEST_F(EngineTest, ALowerCaseGetEndsItsSessionAfterTheResponse)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("x")));
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(
        browser.SendAll("get /x HTTP/1.1\r\n" + HostLine(origin.Port()) + "Proxy-Connection: Keep-Alive\r\n\r\n"));
    ASSERT_FALSE(browser.ReadHead(10000).empty());
    EXPECT_EQ(browser.ReadExactly(1, 10000), "x");
    EXPECT_TRUE(browser.WaitClosed(10000));
}

struct HeadCase {
    const char* name;
    const char* response;
    const char* proxyConnection;  // the request's Proxy-Connection line, or null
    bool keepAlive;  // whether the engine keeps the browser connection
    const char* relayed;
};

TEST_F(EngineTest, TheResponseHeadLosesConnectionLinesAndGainsProxyConnection)
{
    const HeadCase cases[] = {
        {"Connection lines dropped",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nX-A: 1\r\nconnection: close\r\n\r\nbody", nullptr, false,
         "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nbody"},
        {"keep-alive request gets Proxy-Connection",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\nbody", "Proxy-Connection: Keep-Alive",
         true, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nProxy-Connection: Keep-Alive\r\n\r\nbody"},
        {"keep-alive in lower case", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", "proxy-connection: keep-alive",
         true, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nProxy-Connection: Keep-Alive\r\n\r\nbody"},
        {"more after Keep-Alive is no keep-alive", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody",
         "Proxy-Connection: Keep-Alive, x", false, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"},
        {"lone LF and CR bytes", "HTTP/1.0 404 Not\rFound\nServer: s\n\nmissing", nullptr, false,
         "HTTP/1.0 404 NotFound\r\nServer: s\r\n\r\nmissing"},
        {"Content-Length 0 still relays until the close", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nextra", nullptr,
         false, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nextra"},
        {"body longer than its length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nlonger", nullptr, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nlonger"},
        {"a line without a colon passes", "HTTP/1.1 200 OK\r\nodd line\r\n\r\n", nullptr, false,
         "HTTP/1.1 200 OK\r\nodd line\r\n\r\n"},
        // Keep-alive only where the browser can see the end.
        {"no length: no keep-alive, the close ends it", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nuntil the close",
         "Proxy-Connection: Keep-Alive", false, "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nuntil the close"},
        {"bytes past Content-Length are not relayed", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nlonger",
         "Proxy-Connection: Keep-Alive", true,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: Keep-Alive\r\n\r\nlo"},
        {"two different lengths: no keep-alive", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
         "Proxy-Connection: Keep-Alive", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"},
        {"chunked is kept", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "Proxy-Connection: Keep-Alive", true,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nProxy-Connection: Keep-Alive\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\nstray", "Proxy-Connection: Keep-Alive", true,
         "HTTP/1.1 204 No Content\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n", "Proxy-Connection: Keep-Alive", true,
         "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        {"an interim head, then the final one",
         "HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\nHTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
         "2\r\n\r\nok",
         "Proxy-Connection: Keep-Alive", true,
         "HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
         "Proxy-Connection: Keep-Alive\r\n\r\nok"},
    };
    for (const HeadCase& c : cases) {
        OriginServer origin(OriginServer::Respond(c.response));
        TestSocket browser;
        ASSERT_TRUE(browser.Connect(port));
        const std::string line = c.proxyConnection != nullptr ? std::string(c.proxyConnection) + "\r\n" : "";
        ASSERT_TRUE(browser.SendAll("GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) + line + "\r\n"));
        // Without keep-alive the close marks the end; with it the session
        // waits for the next request, so read the known length.
        const std::string relayed =
            c.keepAlive ? browser.ReadExactly(std::string(c.relayed).size(), 10000) : browser.ReadUntilClose(10000);
        EXPECT_EQ(relayed, c.relayed) << c.name;
        if (c.keepAlive) {
            EXPECT_EQ(browser.ReadAvailable(300), "") << c.name;
            EXPECT_FALSE(browser.WaitClosed(100)) << c.name;
        }
    }
}

TEST_F(EngineTest, StatusAndStatisticsLinesAreLogged)
{
    host.SetSystemLogSwitch(1);
    OriginServer origin(
        OriginServer::Respond("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(500, 'z')));
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/s";
    Exchange("GET " + target + " HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n");
    ASSERT_TRUE(Eventually([&] { return HasLine("<1> → End Session."); }, 10000));
    const auto lines = host.LineTexts();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0].rfind("<1> → Start Session. Client is 127.0.0.1 : ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].size(), std::string("<1> → Start Session. Client is 127.0.0.1 : ").size() + 24);
    EXPECT_EQ(lines[1], "<1> → GET " + target + " HTTP/1.1");
    EXPECT_EQ(lines[2], "<1> → Host: 127.0.0.1:" + std::to_string(origin.Port()));
    EXPECT_TRUE(HasLine("<1> ← HTTP/1.1 200 OK"));
    EXPECT_TRUE(HasLine("<1> ← Content-Length: 2000"));
    bool statistics = false;
    for (const std::string& line : lines) {
        if (line.rfind("<1> ← recv     500 /    2000 Byte (", 0) == 0) {
            statistics = line.find(":  25 % ).") != std::string::npos;
        }
    }
    EXPECT_TRUE(statistics);
}

TEST_F(EngineTest, NoLinesWithBothSwitchesOff)
{
    host.SetNormalLogSwitch(0);
    host.SetSystemLogSwitch(0);
    OriginServer origin(OriginServer::Respond(HttpResponse("quiet")));
    EXPECT_EQ(Exchange("GET /q HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"), HttpResponse("quiet"));
    host.StopServer();
    EXPECT_EQ(host.WriteCount(), 0);
}

TEST_F(EngineTest, SendStatisticsCountTheForwardedBody)
{
    OriginServer origin([](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(10000));
        connection.ReadExactly(5000, 10000);
        connection.SendAll(HttpResponse("done"));
        connection.Close();
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll("PUT /p HTTP/1.1\r\n" + HostLine(origin.Port()) + "Content-Length: 5000\r\n\r\n" +
                                std::string(5000, 'b')));
    EXPECT_EQ(browser.ReadUntilClose(10000), HttpResponse("done"));
    // The session thread may write its last update just after the close.
    EXPECT_TRUE(Eventually(
        [&] {
            for (const std::string& line : host.LineTexts()) {
                if (line.rfind("<1> ← send    5000 Byte (", 0) == 0) {
                    return true;
                }
            }
            return false;
        },
        10000));
}

}  // namespace
