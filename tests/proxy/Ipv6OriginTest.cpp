// Origins of every family in the running engine: servers bound to ::1 alone,
// to 127.0.0.1 alone and to both, reached by name through the tests' own
// hosts file (localhost and the zorvan.test names) and by IPv6 literal; the
// connect bound and the teardown for the whole attempt; the proxy's own
// listeners on both loopbacks, refused with 508; tunnels to [::1].
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/proxy/EngineFixture.h"

namespace {

// The engine listening on both loopbacks, one port, as the program does.
class DualStackEngineTest : public EngineTest {
protected:
    void SetUp() override
    {
        if (std::getenv("ZORVAN_TEST_HOSTS") == nullptr) {
            GTEST_SKIP() << "the tests' hosts file is not in place (scripts/test.sh mounts it)";
        }
        ASSERT_EQ(host.StartServer(0, "127.0.0.1 ::1"), 1);
        port = host.Port();
    }

    // A GET for host:originPort through the proxy at proxyAddress; the whole
    // answer.
    std::string Get(const std::string& hostPort, const char* proxyAddress = "127.0.0.1", bool* closed = nullptr)
    {
        TestSocket browser;
        if (!browser.ConnectTo(proxyAddress, port)) {
            ADD_FAILURE() << "cannot connect to the engine on " << proxyAddress;
            return std::string();
        }
        browser.SendAll("GET /page HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
        return browser.ReadUntilClose(15000, closed);
    }

    // The body of a proxy's own answer (after its head).
    static std::string Body(const std::string& answer)
    {
        const std::size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }
};

// An origin that records its head and the address it was reached on.
struct RecordingOrigin {
    explicit RecordingOrigin(const char* addresses, const std::string& body = PatternBytes(70000))
        : response(HttpResponse(body)),
          server(
              [this](OriginServer& s, TestSocket& connection, int) {
                  const std::string head = connection.ReadHead(10000);
                  s.RecordHead(connection.LocalAddress() + " " + head);
                  connection.SendAll(response);
                  connection.Close();
              },
              addresses)
    {
    }
    std::string response;
    OriginServer server;
};

std::string Port(const OriginServer& origin)
{
    return std::to_string(origin.Port());
}

// The system's own check that nothing listens on address:port.
bool Refuses(const char* address, unsigned short port)
{
    TestSocket probe;
    return !probe.ConnectTo(address, port);
}

TEST_F(DualStackEngineTest, AnOriginOnIpv6AloneIsReachedByNameAndByLiteral)
{
    RecordingOrigin origin("::1");
    const std::string p = Port(origin.server);
    ASSERT_TRUE(Refuses("127.0.0.1", origin.server.Port()));
    const std::vector<std::string> hosts = {"localhost:" + p, "v6.zorvan.test:" + p, "[::1]:" + p};
    for (const std::string& hostPort : hosts) {
        bool closed = false;
        EXPECT_EQ(Get(hostPort, "127.0.0.1", &closed), origin.response) << hostPort;
        EXPECT_TRUE(closed);
    }
    ASSERT_TRUE(origin.server.WaitForHeads(hosts.size(), 5000));
    const std::vector<std::string> heads = origin.server.Heads();
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        // Reached over IPv6, with the Host line as the browser wrote it.
        EXPECT_EQ(heads[i].rfind("::1 GET /page HTTP/1.1\r\nHost: " + hosts[i] + "\r\n", 0), 0u) << heads[i];
    }
}

TEST_F(DualStackEngineTest, LocalhostGoesOnToIpv4WhenIpv6IsRefused)
{
    RecordingOrigin origin("127.0.0.1");
    ASSERT_TRUE(Refuses("::1", origin.server.Port()));
    EXPECT_EQ(Get("localhost:" + Port(origin.server)), origin.response);
    EXPECT_EQ(Get("dual.zorvan.test:" + Port(origin.server), "::1"), origin.response);
    ASSERT_TRUE(origin.server.WaitForHeads(2, 5000));
    for (const std::string& head : origin.server.Heads()) {
        EXPECT_EQ(head.rfind("127.0.0.1 GET /page HTTP/1.1\r\n", 0), 0u) << head;
    }
}

TEST_F(DualStackEngineTest, ADualStackOriginIsReachedOverIpv6First)
{
    RecordingOrigin origin("127.0.0.1 ::1");
    EXPECT_EQ(Get("localhost:" + Port(origin.server)), origin.response);
    EXPECT_EQ(Get("127.0.0.1:" + Port(origin.server)), origin.response);
    ASSERT_TRUE(origin.server.WaitForHeads(2, 5000));
    const std::vector<std::string> heads = origin.server.Heads();
    EXPECT_EQ(heads[0].rfind("::1 ", 0), 0u) << "the resolver's order puts ::1 first: " << heads[0];
    EXPECT_EQ(heads[1].rfind("127.0.0.1 ", 0), 0u) << "a numeric host is used as it stands: " << heads[1];
}

TEST_F(DualStackEngineTest, TheGatewayPageNamesTheHostAndTheFamiliesTried)
{
    const unsigned short refusing = RefusingPort();
    ASSERT_TRUE(Refuses("::1", refusing));
    const std::string p = std::to_string(refusing);
    struct Case {
        std::string host;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"localhost:" + p,
         "No connection to localhost:" + p + ": no IPv6 or IPv4 address answered on port " + p +
             " (the connection was refused)."},
        {"v6.zorvan.test:" + p,
         "No connection to v6.zorvan.test:" + p + ": no IPv6 address answered on port " + p +
             " (the connection was refused)."},
        {"v4.zorvan.test:" + p,
         "No connection to v4.zorvan.test:" + p + ": no IPv4 address answered on port " + p +
             " (the connection was refused)."},
    };
    for (const Case& c : cases) {
        const std::string answer = Get(c.host);
        EXPECT_EQ(answer.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << c.host << ": " << answer;
        EXPECT_NE(Body(answer).find(c.detail), std::string::npos) << answer;
    }
}

struct BracketCase {
    std::string name;
    std::string request;  // the whole head
    const char* status;  // how the answer starts
    std::string detail;  // in the page (for the proxy's own answers) or the origin's head
};

// IPv6 literals in brackets wherever a host may stand; the origin gets the
// request line and the Host line as the browser wrote them.
TEST_F(DualStackEngineTest, IPv6LiteralsInBracketsAreReadAndMalformedOnesRefused)
{
    RecordingOrigin six("::1");
    RecordingOrigin four("127.0.0.1");
    const std::string p = Port(six.server);
    const std::string q = Port(four.server);
    const char* ok = "HTTP/1.1 200 OK";
    const char* bad = "HTTP/1.1 400 Bad Request";
    const char* gateway = "HTTP/1.1 502 Bad Gateway";
    auto get = [](const std::string& target, const std::string& hostValue) {
        return "GET " + target + " HTTP/1.1\r\nHost: " + hostValue + "\r\n\r\n";
    };
    const std::vector<BracketCase> cases = {
        {"Host line with a port", get("/page", "[::1]:" + p), ok, "GET /page HTTP/1.1\r\nHost: [::1]:" + p + "\r\n"},
        {"absolute URI", get("http://[::1]:" + p + "/path?q", "[::1]:" + p), ok,
         "GET /path?q HTTP/1.1\r\nHost: [::1]:" + p + "\r\n"},
        {"another spelling of the address", get("http://[0:0::1]:" + p + "/x", "[::1]:" + p), ok,
         "GET /x HTTP/1.1\r\nHost: [::1]:" + p + "\r\n"},
        {"IPv4-mapped address", get("/m", "[::ffff:127.0.0.1]:" + q), ok,
         "GET /m HTTP/1.1\r\nHost: [::ffff:127.0.0.1]:" + q + "\r\n"},
        {"without a port", get("/x", "[::1]"), gateway,
         "No connection to [::1]:80: no IPv6 address answered on port 80 (the connection was refused)."},
        {"no closing bracket", get("/x", "[::1"), bad,
         "The Host line [::1 is malformed: the IPv6 address has no closing bracket."},
        {"not an IPv6 address", get("/x", "[zz]:80"), bad,
         "The Host line [zz]:80 is malformed: zz in brackets is not an IPv6 address."},
        {"an IPv4 address in brackets", get("/x", "[127.0.0.1]:" + q), bad, "127.0.0.1 in brackets is not an IPv6"},
        {"something after the bracket", get("/x", "[::1]x"), bad,
         "The Host line [::1]x is malformed: only a colon and a port may follow the closing bracket."},
        {"no brackets", get("/x", "::1:" + p), bad, "an IPv6 address must stand in brackets"},
        {"port 0", get("/x", "[::1]:0"), bad, "the port is not a number from 1 to 65535"},
        {"port past 65535", get("/x", "[::1]:65536"), bad, "the port is not a number from 1 to 65535"},
        {"malformed URI", get("http://[::1/x", "[::1]:" + p), bad,
         "URI names [::1, which is malformed: the IPv6 address has no closing bracket."},
        {"URI and Host apart", get("http://[::1]:" + p + "/x", "localhost:" + p), bad, "another host"},
    };
    for (const BracketCase& c : cases) {
        bool closed = false;
        const std::string answer = Exchange(c.request, &closed);
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(answer.rfind(std::string(c.status) + "\r\n", 0), 0u) << c.name << ": " << answer;
        if (std::string(c.status) != ok) {
            EXPECT_NE(Body(answer).find(c.detail), std::string::npos) << c.name << ": " << answer;
            continue;
        }
        RecordingOrigin& origin = c.name == "IPv4-mapped address" ? four : six;
        EXPECT_EQ(answer, origin.response) << c.name;
        ASSERT_FALSE(origin.server.Heads().empty()) << c.name;
        const std::string head = origin.server.Heads().back();
        EXPECT_NE(head.find(c.detail), std::string::npos) << c.name << ": " << head;
    }
    EXPECT_EQ(six.server.ConnectionCount(), 3);
    EXPECT_EQ(four.server.ConnectionCount(), 1);
}

TEST_F(DualStackEngineTest, TunnelTargetsInBrackets)
{
    host.SetConnectPorts("*");
    const std::vector<BracketCase> cases = {
        {"no closing bracket", "CONNECT [::1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "The tunnel target [::1 is malformed: the IPv6 address has no closing bracket."},
        {"not an IPv6 address", "CONNECT [zz]:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "zz in brackets is not an IPv6 address"},
        {"no port", "CONNECT [::1] HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "it has no port"},
        {"something after the bracket", "CONNECT [::1]443 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "only a colon and a port"},
        {"the proxy itself", "CONNECT [::1]:" + std::to_string(port) + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 508 Loop Detected", "[::1]:" + std::to_string(port) + " is this proxy itself"},
    };
    for (const BracketCase& c : cases) {
        const std::string answer = Exchange(c.request);
        EXPECT_EQ(answer.rfind(std::string(c.status) + "\r\n", 0), 0u) << c.name << ": " << answer;
        EXPECT_NE(Body(answer).find(c.detail), std::string::npos) << c.name << ": " << answer;
    }
}

// One bound for all the addresses: an IPv6 address that never answers uses
// it up, and the IPv4 origin behind it is not tried.
TEST_F(DualStackEngineTest, TheConnectBoundIsForTheWholeAttempt)
{
    RecordingOrigin origin("127.0.0.1");
    SilentListener silent("::1", origin.server.Port());
    if (!silent.ConnectsHang(300)) {
        GTEST_SKIP() << "this machine answers connects to a full queue";
    }
    SessionLimits limits;
    limits.connectMs = 1500;
    host.SetSessionLimits(limits);
    const std::string p = Port(origin.server);
    std::string answer;
    Within(60000, "a connect over two addresses", [&] { answer = Get("dual.zorvan.test:" + p); });
    EXPECT_EQ(answer.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << answer;
    EXPECT_NE(Body(answer).find("no IPv6 address answered on port " + p + " (the connection timed out)"),
              std::string::npos)
        << answer;
    EXPECT_EQ(origin.server.ConnectionCount(), 0);

    // With time left, the refused IPv6 address gives way to the IPv4 one.
    host.SetSessionLimits(SessionLimits());
    RecordingOrigin other("127.0.0.1");
    ASSERT_TRUE(Refuses("::1", other.server.Port()));
    EXPECT_EQ(Get("dual.zorvan.test:" + Port(other.server)), other.response);
}

// Teardown reaches the attempt on whichever address it has come to.
TEST_F(DualStackEngineTest, ForceExitEndsAConnectToALaterAddress)
{
    SilentListener silent("127.0.0.1");
    if (!silent.ConnectsHang(300)) {
        GTEST_SKIP() << "this machine answers connects to a full queue";
    }
    ASSERT_TRUE(Refuses("::1", silent.Port()));
    host.SetSystemLogSwitch(1);
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    const std::string hostPort = "dual.zorvan.test:" + std::to_string(silent.Port());
    ASSERT_TRUE(browser.SendAll("GET /x HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return HasLine("<1> → Host: " + hostPort); }, 10000));
    // Let the session pass the refused ::1 and reach its IPv4 connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    Within(30000, "force exit during the second connect", [&] { host.ForceExitAllSessions(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(browser.WaitClosed(5000));
}

// Both listeners are the proxy, in every spelling of their addresses; the
// answer comes at once, without a second session.
TEST_F(DualStackEngineTest, RequestsForTheProxysOwnListenersAreRefused)
{
    const std::string p = std::to_string(port);
    const std::vector<std::string> hosts = {"localhost:" + p,          "v6.zorvan.test:" + p, "[::1]:" + p,
                                            "[::ffff:127.0.0.1]:" + p, "127.0.0.1:" + p,      "v4.zorvan.test:" + p};
    unsigned requests = 0;
    for (const std::string& hostPort : hosts) {
        for (const char* via : {"127.0.0.1", "::1"}) {
            bool closed = false;
            const std::string answer = Get(hostPort, via, &closed);
            ++requests;
            EXPECT_EQ(answer.rfind("HTTP/1.1 508 Loop Detected\r\n", 0), 0u) << hostPort << " via " << via;
            EXPECT_NE(Body(answer).find(hostPort + " is this proxy itself"), std::string::npos) << answer;
            EXPECT_TRUE(closed);
            // One session number per request: no session was multiplied. (The
            // list may still hold the previous session, reaped at the next accept.)
            EXPECT_EQ(host.GetSessionIds().next, requests + 1) << "no session multiplied";
        }
    }
}

TEST_F(DualStackEngineTest, ATunnelReachesAnIpv6Origin)
{
    const OriginServer::Handler echo = [](OriginServer&, TestSocket& connection, int) {
        const std::string got = connection.ReadExactly(5, 10000);
        connection.SendAll(connection.LocalAddress() + " " + got);
        connection.Close();
    };
    // Port 443 itself, the one tunnels may reach by default, where the
    // namespace lets the test have it; else a port the settings allow.
    auto origin = std::make_unique<OriginServer>(echo, "::1", 443);
    if (origin->Port() == 0) {
        origin = std::make_unique<OriginServer>(echo, "::1");
        host.SetConnectPorts("*");
    }
    const std::string target = "[::1]:" + std::to_string(origin->Port());
    TestSocket browser;
    ASSERT_TRUE(browser.ConnectTo("::1", port));
    ASSERT_TRUE(browser.SendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    ASSERT_EQ(browser.ReadHead(10000), "HTTP/1.1 200 Connection established\r\n\r\n");
    ASSERT_TRUE(browser.SendAll("hello"));
    bool closed = false;
    EXPECT_EQ(browser.ReadUntilClose(10000, &closed), "::1 hello");
    EXPECT_TRUE(closed);
}

}  // namespace
