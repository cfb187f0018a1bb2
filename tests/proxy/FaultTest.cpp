// Bad input from browsers and origins, faults in the middle of transfers,
// the receive throttle in the running engine, force exit, and teardown.
#include <dirent.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/Win32.h"
#include "proxy/RecvThrottle.h"
#include "proxy/SessionLog.h"
#include "tests/proxy/EngineFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

int OpenDescriptors()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// A host name that cannot resolve and that no name server is ever asked
// about: a label longer than 63 characters cannot go into a query.
std::string UnresolvableName()
{
    return std::string(70, 'n') + ".invalid";
}

// "<n> ← " of the newest session line.
std::string LogPrefixOf(StandaloneHost& host)
{
    const std::vector<std::string> lines = host.LineTexts();
    if (lines.empty()) {
        return "";
    }
    const std::string& first = lines.front();
    return first.substr(0, first.find('>')) + "> ← ";
}

struct RequestCase {
    const char* name;
    std::string request;
};

// Heads over a limit are answered without being read whole; their sessions
// and sockets go as every other's.
TEST_F(EngineTest, OversizedHeadsAreAnsweredAndLeaveNothingBehind)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("never")));
    const std::string good = HostLine(origin.Port());
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
    };
    const std::vector<Case> cases = {
        {"request line over 64 KiB", "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n" + good + "\r\n",
         "HTTP/1.1 414 URI Too Long"},
        {"header line over 64 KiB", "GET /x HTTP/1.1\r\n" + good + "X-Long: " + std::string(70000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"head over 1 MiB",
         [&] {
             std::string r = "GET /x HTTP/1.1\r\n" + good;
             for (int i = 0; i < 1100; ++i) {
                 r += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'c') + "\r\n";
             }
             return r + "\r\n";
         }(),
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    const int before = OpenDescriptors();
    for (const Case& c : cases) {
        bool closed = false;
        const std::string response = Exchange(c.request, &closed);
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(response.rfind(std::string(c.statusLine) + "\r\n", 0), 0u) << c.name << ": " << response;
    }
    EXPECT_EQ(origin.ConnectionCount(), 0);
    // Every session and its sockets are gone once reaped.
    host.ForceExitAllSessions();
    EXPECT_EQ(host.Server()->SessionCount(), 0);
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= before; }, 5000));
    // And the engine still serves.
    EXPECT_EQ(Exchange("GET /x HTTP/1.1\r\n" + good + "\r\n"), HttpResponse("never"));
}

struct AnswerCase {
    const char* name;
    std::string request;
    const char* statusLine;
    std::string detail;  // a part of the page
};

// Requests a proxy must not forward, and origins it cannot reach, get a
// short page of the proxy's own; the same status goes into the log.
TEST_F(EngineTest, RefusedRequestsAndUnreachableOriginsAreAnswered)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("never")));
    const std::string good = HostLine(origin.Port());
    const std::string self = "Host: 127.0.0.1:" + std::to_string(origin.Port());
    const std::string refusing = std::to_string(RefusingPort());
    const char* bad = "HTTP/1.1 400 Bad Request";
    const char* gateway = "HTTP/1.1 502 Bad Gateway";
    const std::string nul(1, '\0');
    const std::string tlsHello = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(32, 'r');
    const std::vector<AnswerCase> cases = {
        // Lines no origin may be given.
        {"header line without a colon", "GET /x HTTP/1.1\r\n" + good + "Accept text/html\r\n\r\n", bad, "no colon"},
        {"header line starting with a colon", "GET /x HTTP/1.1\r\n" + good + ": x\r\n\r\n", bad, "empty name"},
        {"name with a character names may not hold", "GET /x HTTP/1.1\r\n" + good + "X[1]: y\r\n\r\n", bad,
         "a name with a character"},
        {"obs-fold", "GET /x HTTP/1.1\r\n" + good + "X-A: b\r\n Transfer-Encoding: chunked\r\n\r\n", bad, "folded"},
        {"a NUL in the Host line", "GET /x HTTP/1.1\r\n" + self + nul + ".evil.test\r\n\r\n", bad, "control character"},
        {"a control character in a value", "GET /x HTTP/1.1\r\n" + good + "X-A: a\x7f\r\n\r\n", bad,
         "control character"},
        {"an escape in the request line", "GET /\x1b[2J HTTP/1.1\r\n" + good + "\r\n", bad, "control character"},
        {"request line without a version", "GET /x\r\n" + good + "\r\n", bad, "HTTP/1 version"},
        {"a bare GET", "GET\r\n" + good + "\r\n", bad, "HTTP/1 version"},
        {"two blanks in the request line", "GET  /x HTTP/1.1\r\n" + good + "\r\n", bad, "HTTP/1 version"},
        {"another HTTP version", "GET /x HTTP/2.0\r\n" + good + "\r\n", bad, "HTTP/1 version"},
        {"TLS bytes", tlsHello, bad, "control character"},
        {"a transfer coding other than chunked",
         "POST /x HTTP/1.1\r\n" + good + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 501 Not Implemented", "chunked transfer coding only"},
        {"no Host line", "GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", bad, "no Host line"},
        {"Host without value", "GET /x HTTP/1.1\r\nHost:\r\n\r\n", bad, "Host line"},
        {"Host of blanks", "GET /x HTTP/1.1\r\nHost:   \r\n\r\n", bad, "Host line"},
        {"port not a number", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:http\r\n\r\n", bad, "port"},
        {"port with junk after its digits", "GET /x HTTP/1.1\r\n" + self + "x\r\n\r\n", bad, "port"},
        {"port 0", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n", bad, "port"},
        {"port past 65535", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port() + 65536) + "\r\n\r\n",
         bad, "port"},
        {"two different Host lines", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + refusing + "\r\n" + good + "\r\n", bad,
         "two different Host lines"},
        {"a blank before the colon", "GET /x HTTP/1.1\r\n" + good + "Proxy-Authorization : Basic eDp5\r\n\r\n", bad,
         "blank before its colon"},
        {"absolute URI naming another host",
         "GET http://127.0.0.2:" + std::to_string(origin.Port()) + "/x HTTP/1.1\r\n" + good + "\r\n", bad,
         "another host"},
        {"absolute URI naming another port", "GET http://127.0.0.1:" + refusing + "/x HTTP/1.1\r\n" + good + "\r\n",
         bad, "another host"},
        {"Content-Length and Transfer-Encoding",
         "POST /x HTTP/1.1\r\n" + good + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad,
         "both Content-Length and Transfer-Encoding"},
        {"two different Content-Length values",
         "POST /x HTTP/1.1\r\n" + good + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", bad,
         "two different Content-Length"},
        {"Content-Length not a number", "POST /x HTTP/1.1\r\n" + good + "Content-Length: 5x\r\n\r\nabcde", bad,
         "Content-Length"},
        {"name that does not resolve", "GET /x HTTP/1.1\r\nHost: " + UnresolvableName() + "\r\n\r\n", gateway,
         UnresolvableName() + ":80 could not be resolved"},
        {"refused connect", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + refusing + "\r\n\r\n", gateway,
         "127.0.0.1:" + refusing + ": no IPv4 address answered on port " + refusing + " (the connection was refused)"},
        {"markup in the host name is shown as text", "GET /x HTTP/1.1\r\nHost: <b>x.invalid\r\n\r\n", gateway,
         "&lt;b&gt;x.invalid:80"},
    };
    host.SetNormalLogSwitch(1);
    for (const AnswerCase& c : cases) {
        host.ClearLines();
        bool closed = false;
        const std::string response = Exchange(c.request, &closed);
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(response.rfind(std::string(c.statusLine) + "\r\nContent-Type: text/html", 0), 0u)
            << c.name << ": " << response;
        const std::size_t body = response.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos) << c.name;
        EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(response.size() - body - 4) + "\r\n"),
                  std::string::npos)
            << c.name;
        EXPECT_NE(response.find(c.detail, body), std::string::npos) << c.name << ": " << response;
        EXPECT_TRUE(Eventually([&] { return HasLinePrefix("<") && HasLine(LogPrefixOf(host) + c.statusLine); }, 5000))
            << c.name;
    }
    EXPECT_EQ(origin.ConnectionCount(), 0);
}

TEST_F(EngineTest, AnOriginResetInTheBodyEndsTheSessionWithThePartRelayed)
{
    OriginServer origin([](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(10000));
        connection.SendAll("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'p'));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        connection.Reset();
    });
    bool closed = false;
    const std::string response = Exchange("GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n", &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'p'));
}

TEST_F(EngineTest, ABrowserResetInTheBodyEndsTheOriginConnection)
{
    std::atomic<bool> originSawTheEnd{false};
    OriginServer origin([&](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(10000));
        connection.SendAll("HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'q'));
        // Keep sending until the engine closes this connection.
        const std::string more(65536, 'r');
        const auto deadline = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < deadline && !server.Stopping()) {
            if (!connection.SendAll(more)) {
                originSawTheEnd = true;
                return;
            }
        }
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll("GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"));
    ASSERT_FALSE(browser.ReadHead(10000).empty());
    ASSERT_EQ(browser.ReadExactly(1000, 10000).size(), 1000u);
    browser.Reset();
    EXPECT_TRUE(Eventually([&] { return originSawTheEnd.load(); }, 15000));
}

TEST_F(EngineTest, ABrowserResetWhileSendingABodyEndsTheSession)
{
    host.SetSystemLogSwitch(1);
    OriginServer origin([](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(10000));
        connection.SendAll("HTTP/1.1 200 OK\r\n\r\n");
        connection.ReadUntilClose(15000);
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll("POST /x HTTP/1.1\r\n" + HostLine(origin.Port()) + "Content-Length: 100000\r\n\r\n" +
                                std::string(20000, 'u')));
    ASSERT_FALSE(browser.ReadHead(10000).empty());
    browser.Reset();
    EXPECT_TRUE(Eventually([&] { return HasLine("<1> → End Session."); }, 15000));
}

// Level 0: 125 bytes per refill, whatever the origin offers; the sizes and
// line ends of a chunked body count like its data.
TEST_F(EngineTest, TheSlowestLevelGrantsAtMost125BytesPerRefill)
{
    host.GetThrottle().SetLevel(0);
    const std::string data = PatternBytes(988);
    struct Case {
        const char* head;
        std::string body;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", PatternBytes(1000)},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3dc\r\n" + data + "\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.body.size(), 1000u);
        OriginServer origin(OriginServer::Respond(c.head + c.body));
        TestSocket browser;
        ASSERT_TRUE(browser.Connect(port));
        ASSERT_TRUE(browser.SendAll("GET /slow HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"));
        ASSERT_EQ(browser.ReadHead(10000), c.head);
        std::string received;
        for (int refill = 0; refill < 8; ++refill) {
            received += browser.ReadExactly(125, 10000);
            ASSERT_EQ(received.size(), 125u * (refill + 1)) << c.head;
            // Nothing more arrives until the next refill.
            EXPECT_EQ(browser.ReadAvailable(300), "") << "after refill " << refill;
            host.GetThrottle().Refill();
        }
        EXPECT_TRUE(received == c.body);
        EXPECT_TRUE(browser.WaitClosed(10000));
    }
}

TEST_F(EngineTest, ALevelChangeWakesAWaitingRelay)
{
    host.GetThrottle().SetLevel(0);
    const std::string body = PatternBytes(50000);
    OriginServer origin(OriginServer::Respond("HTTP/1.1 200 OK\r\n\r\n" + body));
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll("GET /w HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"));
    ASSERT_EQ(browser.ReadHead(10000), "HTTP/1.1 200 OK\r\n\r\n");
    std::string received = browser.ReadExactly(125, 10000);
    ASSERT_EQ(received.size(), 125u);
    EXPECT_EQ(browser.ReadAvailable(300), "");
    // No refill comes; the new level alone lets the rest through.
    host.GetThrottle().SetLevel(-1);
    received += browser.ReadUntilClose(10000);
    EXPECT_TRUE(received == body);
}

TEST_F(EngineTest, ForceExitEndsARelayWaitingForAllowance)
{
    host.GetThrottle().SetLevel(0);
    OriginServer origin([](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(10000));
        connection.SendAll("HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'w'));
        server.HoldUntilStopped();
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll("GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"));
    ASSERT_FALSE(browser.ReadHead(10000).empty());
    ASSERT_EQ(browser.ReadExactly(125, 10000).size(), 125u);
    Within(20000, "force exit", [&] { host.ForceExitAllSessions(); });
    EXPECT_TRUE(browser.WaitClosed(5000));
    EXPECT_EQ(host.Server()->SessionCount(), 0);
    // The release event is reset: new relays are throttled again, and served.
    EXPECT_EQ(win32::WaitForSingleObject(host.GetThrottle().release.handle, 0), win32::WAIT_TIMEOUT);
    host.GetThrottle().SetLevel(-1);
    OriginServer second(OriginServer::Respond(HttpResponse("again")));
    EXPECT_EQ(Exchange("GET /x HTTP/1.1\r\n" + HostLine(second.Port()) + "\r\n"), HttpResponse("again"));
}

TEST_F(EngineTest, ForceExitEndsASessionOnAnOriginThatNeverCloses)
{
    OriginServer origin([](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(10000));
        connection.SendAll("HTTP/1.1 200 OK\r\n\r\nstart");
        server.HoldUntilStopped();
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll("GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"));
    ASSERT_FALSE(browser.ReadHead(10000).empty());
    ASSERT_EQ(browser.ReadExactly(5, 10000), "start");
    // Alive without a time limit...
    EXPECT_FALSE(browser.WaitClosed(500));
    EXPECT_EQ(host.Server()->SessionCount(), 1);
    // ...until force exit.
    Within(20000, "force exit", [&] { host.ForceExitAllSessions(); });
    EXPECT_TRUE(browser.WaitClosed(5000));
}

TEST_F(EngineTest, ForceExitEndsAConnectToAnOriginThatNeverAnswers)
{
    SilentListener silent;
    if (!silent.ConnectsHang(300)) {
        GTEST_SKIP() << "this machine answers connects to a full queue";
    }
    host.SetSystemLogSwitch(1);
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll("GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(silent.Port()) + "\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return HasLine("<1> → Host: 127.0.0.1:" + std::to_string(silent.Port())); }, 10000));
    // Let the session reach its connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    Within(30000, "force exit during a connect", [&] { host.ForceExitAllSessions(); });
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(browser.WaitClosed(5000));
    EXPECT_TRUE(HasLine("<1> → End Session."));
}

TEST_F(EngineTest, ForceExitDoesNotWaitForAnOriginThatStopsReading)
{
    OriginServer origin([](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(10000));
        connection.SendAll("HTTP/1.1 100 Continue\r\n\r\n");
        server.HoldUntilStopped();  // reads nothing more
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(
        browser.SendAll("POST /x HTTP/1.1\r\n" + HostLine(origin.Port()) + "Content-Length: 100000000\r\n\r\n"));
    ASSERT_TRUE(origin.WaitForHeads(1, 10000));
    ASSERT_FALSE(browser.ReadHead(10000).empty());
    // Fill every buffer between the browser and the origin.
    const std::string chunk(65536, 'x');
    for (int i = 0; i < 1000 && browser.SendSome(chunk, 300) == chunk.size(); ++i) {
    }
    const auto start = Clock::now();
    Within(30000, "force exit with unsent body bytes", [&] { host.ForceExitAllSessions(); });
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST_F(EngineTest, DestroyingTheServerEndsEverySession)
{
    SilentListener silent;
    host.GetThrottle().SetLevel(0);
    OriginServer holding([](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(10000));
        connection.SendAll("HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'h'));
        server.HoldUntilStopped();
    });
    std::vector<std::unique_ptr<TestSocket>> browsers;
    auto open = [&](const std::string& request) {
        browsers.push_back(std::make_unique<TestSocket>());
        ASSERT_TRUE(browsers.back()->Connect(port));
        if (!request.empty()) {
            ASSERT_TRUE(browsers.back()->SendAll(request));
        }
    };
    open("");  // waits for its request
    open("GET /x HTTP/1.1\r\n");  // in the middle of its head
    open("GET /x HTTP/1.1\r\n" + HostLine(holding.Port()) + "\r\n");  // relay waits for allowance
    open("GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(silent.Port()) + "\r\n\r\n");  // connecting
    ASSERT_TRUE(holding.WaitForHeads(1, 10000));
    ASSERT_TRUE(Eventually([&] { return host.Server()->SessionCount() == 4; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Within(30000, "server destruction", [&] { host.StopServer(); });
    EXPECT_EQ(host.Server(), nullptr);
    for (auto& browser : browsers) {
        EXPECT_TRUE(browser->WaitClosed(5000));
    }
}

// Connections arriving while the server is destroyed are served or refused,
// never handed to a server that is half torn down.
TEST_F(EngineTest, DestroyingTheServerWhileBrowsersKeepConnecting)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("busy")));
    const std::string request = "GET /b HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n";
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            while (!stop.load()) {
                TestSocket browser;
                if (!browser.Connect(port)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                browser.SendAll(request);
                if (browser.ReadUntilClose(5000) == HttpResponse("busy")) {
                    ++served;
                }
            }
        });
    }
    ASSERT_TRUE(Eventually([&] { return served.load() >= 20; }, 20000));
    Within(30000, "server destruction under load", [&] { host.StopServer(); });
    stop = true;
    for (auto& client : clients) {
        client.join();
    }
}

TEST_F(EngineTest, SessionNumbersRiseAcrossEndedSessions)
{
    host.SetSystemLogSwitch(1);
    OriginServer origin(OriginServer::Respond(HttpResponse("n")));
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(Exchange("GET /n HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"), HttpResponse("n"));
        const std::string end = "<" + std::to_string(i) + "> → End Session.";
        ASSERT_TRUE(Eventually([&] { return HasLine(end); }, 10000)) << end;
    }
    int starts = 0;
    for (const HostLogLine& line : host.Lines()) {
        if (line.text.find("> → Start Session. Client is 127.0.0.1 : ") != std::string::npos) {
            ++starts;
            EXPECT_EQ(line.text.rfind("<" + std::to_string(starts) + "> → ", 0), 0u) << line.text;
            EXPECT_EQ(line.colour, SessionColour(static_cast<unsigned>(starts)));
        }
    }
    EXPECT_EQ(starts, 3);
}

TEST_F(EngineTest, FinishedSessionsWaitForTheNextConnectionToBeReaped)
{
    host.SetSystemLogSwitch(1);
    OriginServer origin(OriginServer::Respond(HttpResponse("r")));
    Exchange("GET /r HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n");
    ASSERT_TRUE(Eventually([&] { return HasLine("<1> → End Session."); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(host.Server()->SessionCount(), 1);
    // The next accepted connection reaps it (and is itself listed).
    TestSocket next;
    ASSERT_TRUE(next.Connect(port));
    EXPECT_TRUE(Eventually(
        [&] { return host.Server()->SessionCount() == 1 && HasLinePrefix("<2> → Start Session. Client is "); }, 10000));
}

TEST_F(EngineTest, WithTheServiceSwitchOffConnectionsAreClosedUnserved)
{
    host.SetSystemLogSwitch(1);
    host.GetServiceSwitch().Set(0);
    OriginServer origin(OriginServer::Respond(HttpResponse("on")));
    bool closed = false;
    EXPECT_EQ(Exchange("GET /o HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n", &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(host.WriteCount(), 0);
    EXPECT_EQ(host.Server()->SessionCount(), 0);
    host.GetServiceSwitch().Set(1);
    EXPECT_EQ(Exchange("GET /o HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"), HttpResponse("on"));
    ASSERT_TRUE(Eventually([&] { return HasLine("<1> → End Session."); }, 10000));
}

}  // namespace
