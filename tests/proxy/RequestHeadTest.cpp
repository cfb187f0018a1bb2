// The request head on its own, fed line by line as the session feeds it:
// what the origin would get, and which heads are refused before any
// connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/TextString.h"
#include "proxy/RequestHead.h"

namespace {

struct HeadCase {
    const char* name;
    std::vector<const char*> lines;  // request line first, no blank line
    int result;
    int status;  // for HeadBad
    const char* host;  // for HeadOk
    int port;
    int hasBody;
    int keepAlive;
};

// Feeds the lines as the session does, up to the first refused one.
int Feed(RequestHead& head, const std::vector<const char*>& lines)
{
    head.Reset();
    TextString line(lines[0]);
    const int first = head.TakeRequestLine(line);
    if (first != HeadOk) {
        return first;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const int taken = head.TakeHeaderLine(TextString(lines[i]));
        if (taken != HeadOk) {
            return taken;
        }
    }
    return head.Finish();
}

TEST(RequestHeadTest, HeadsAreTakenOrRefused)
{
    const HeadCase cases[] = {
        {"plain", {"GET /x HTTP/1.1", "Host: a.test"}, HeadOk, 0, "a.test", 80, 0, 0},
        {"port", {"GET /x HTTP/1.1", "Host: a.test:8080"}, HeadOk, 0, "a.test", 8080, 0, 0},
        {"colon at the end means port 80", {"GET /x HTTP/1.1", "Host: a.test:"}, HeadOk, 0, "a.test", 80, 0, 0},
        {"port 65535", {"GET /x HTTP/1.1", "Host: a.test:65535"}, HeadOk, 0, "a.test", 65535, 0, 0},
        {"IPv6 literal", {"GET /x HTTP/1.1", "Host: [::1]:8002"}, HeadOk, 0, "::1", 8002, 0, 0},
        {"IPv6 literal without a port", {"GET /x HTTP/1.1", "Host: [2001:db8::1]"}, HeadOk, 0, "2001:db8::1", 80, 0, 0},
        {"absolute URI with an IPv6 literal",
         {"GET http://[::1]:8002/x HTTP/1.1", "Host: [0::1]:8002"},
         HeadOk,
         0,
         "0::1",
         8002,
         0,
         0},
        {"IPv6 literal without brackets", {"GET /x HTTP/1.1", "Host: ::1"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"IPv6 literal without its closing bracket", {"GET /x HTTP/1.1", "Host: [::1"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"equal Host lines", {"GET /x HTTP/1.1", "Host: a.test", "host: A.TEST"}, HeadOk, 0, "A.TEST", 80, 0, 0},
        {"keep-alive",
         {"GET /x HTTP/1.1", "Host: a.test", "Proxy-Connection: keep-alive"},
         HeadOk,
         0,
         "a.test",
         80,
         0,
         1},
        {"Content-Length 0 is no body", {"POST /x HTTP/1.1", "Host: a", "Content-Length: 0"}, HeadOk, 0, "a", 80, 0, 0},
        {"a body is never kept alive",
         {"GET /x HTTP/1.1", "Host: a", "Content-Length: 3", "Proxy-Connection: Keep-Alive"},
         HeadOk,
         0,
         "a",
         80,
         1,
         0},
        {"chunked is a body", {"POST /x HTTP/1.1", "Host: a", "Transfer-Encoding: chunked"}, HeadOk, 0, "a", 80, 1, 0},
        {"same Content-Length twice",
         {"POST /x HTTP/1.1", "Host: a", "Content-Length: 3", "Content-Length: 3"},
         HeadOk,
         0,
         "a",
         80,
         1,
         0},
        {"absolute URI with the Host's authority",
         {"GET http://A.test:80/x HTTP/1.1", "Host: a.test"},
         HeadOk,
         0,
         "a.test",
         80,
         0,
         0},
        {"absolute URI with user information",
         {"GET http://u:p@a.test:81/x HTTP/1.1", "Host: a.test:81"},
         HeadOk,
         0,
         "a.test",
         81,
         0,
         0},
        {"no Host", {"GET /x HTTP/1.1", "Accept: */*"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"empty Host", {"GET /x HTTP/1.1", "Host:"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"Host with a blank inside", {"GET /x HTTP/1.1", "Host: a b"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"two ports", {"GET /x HTTP/1.1", "Host: a:1:2"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"port 65536", {"GET /x HTTP/1.1", "Host: a:65536"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"port 83617", {"GET /x HTTP/1.1", "Host: a:83617"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"signed port", {"GET /x HTTP/1.1", "Host: a:+80"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"different Host lines", {"GET /x HTTP/1.1", "Host: a", "Host: b"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"blank before a colon",
         {"GET /x HTTP/1.1", "Host: a", "Proxy-Authorization : Basic eDp5"},
         HeadBad,
         400,
         nullptr,
         0,
         0,
         0},
        {"tab before a colon", {"GET /x HTTP/1.1", "Host\t: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"absolute URI naming another host", {"GET http://b/x HTTP/1.1", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"absolute URI naming another port", {"GET http://a:81/x HTTP/1.1", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"absolute URI naming no host", {"GET http:///x HTTP/1.1", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"length and chunked",
         {"POST /x HTTP/1.1", "Host: a", "Content-Length: 3", "Transfer-Encoding: chunked"},
         HeadBad,
         400,
         nullptr,
         0,
         0,
         0},
        {"two lengths",
         {"POST /x HTTP/1.1", "Host: a", "Content-Length: 3", "Content-Length: 4"},
         HeadBad,
         400,
         nullptr,
         0,
         0,
         0},
        {"length with junk", {"POST /x HTTP/1.1", "Host: a", "Content-Length: 3, 3"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"negative length", {"POST /x HTTP/1.1", "Host: a", "Content-Length: -1"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"no colon", {"GET /x HTTP/1.1", "Host: a", "junk"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"empty name", {"GET /x HTTP/1.1", "Host: a", ": x"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"name with a character names may not hold",
         {"GET /x HTTP/1.1", "Host: a", "X(y): z"},
         HeadBad,
         400,
         nullptr,
         0,
         0,
         0},
        {"name with a non-ASCII byte", {"GET /x HTTP/1.1", "Host: a", "X\xC3\xA9: z"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"obs-fold",
         {"GET /x HTTP/1.1", "Host: a", "X-A: b", " Transfer-Encoding: chunked"},
         HeadBad,
         400,
         nullptr,
         0,
         0,
         0},
        {"folded with a tab", {"GET /x HTTP/1.1", "Host: a", "\tX: b"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"a value may hold tabs and bytes above 127",
         {"GET /x HTTP/1.1", "Host: a", "X: a\tb \xE2\x82\xAC"},
         HeadOk,
         0,
         "a",
         80,
         0,
         0},
        {"name of every token character",
         {"GET /x HTTP/1.1", "Host: a", "!#$%&'*+-.^_`|~09azAZ: v"},
         HeadOk,
         0,
         "a",
         80,
         0,
         0},
        // The request line: method, target and an HTTP/1 version.
        {"HTTP/1.0", {"GET /x HTTP/1.0", "Host: a"}, HeadOk, 0, "a", 80, 0, 0},
        {"OPTIONS *", {"OPTIONS * HTTP/1.1", "Host: a"}, HeadOk, 0, "a", 80, 0, 0},
        {"lower-case method", {"get /x HTTP/1.1", "Host: a"}, HeadOk, 0, "a", 80, 0, 0},
        {"no version", {"GET /x", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"a bare method", {"GET", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"an empty line", {"", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"two blanks", {"GET  /x HTTP/1.1", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"a blank at the end", {"GET /x HTTP/1.1 ", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"a fourth token", {"GET /x HTTP/1.1 junk", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"a blank inside the target", {"GET /a b HTTP/1.1", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"a tab for a blank", {"GET\t/x HTTP/1.1", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"HTTP/2.0", {"GET /x HTTP/2.0", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"lower-case version", {"GET /x http/1.1", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"version with more after it", {"GET /x HTTP/1.10", "Host: a"}, HeadBad, 400, nullptr, 0, 0, 0},
        {"method with a character a token may not hold",
         {"GE(T /x HTTP/1.1", "Host: a"},
         HeadBad,
         400,
         nullptr,
         0,
         0,
         0},
        // Transfer codings: chunked alone frames a request body.
        {"chunked in capitals",
         {"POST /x HTTP/1.1", "Host: a", "Transfer-Encoding: CHUNKED"},
         HeadOk,
         0,
         "a",
         80,
         1,
         0},
        {"gzip then chunked",
         {"POST /x HTTP/1.1", "Host: a", "Transfer-Encoding: gzip, chunked"},
         HeadBad,
         501,
         nullptr,
         0,
         0,
         0},
        {"chunked then gzip",
         {"POST /x HTTP/1.1", "Host: a", "Transfer-Encoding: chunked, gzip"},
         HeadBad,
         501,
         nullptr,
         0,
         0,
         0},
        {"identity", {"POST /x HTTP/1.1", "Host: a", "Transfer-Encoding: identity"}, HeadBad, 501, nullptr, 0, 0, 0},
        {"chunked twice",
         {"POST /x HTTP/1.1", "Host: a", "Transfer-Encoding: chunked", "Transfer-Encoding: chunked"},
         HeadBad,
         501,
         nullptr,
         0,
         0,
         0},
    };
    RequestHead head;
    for (const HeadCase& c : cases) {
        const int result = Feed(head, c.lines);
        EXPECT_EQ(result, c.result) << c.name;
        if (result == HeadBad) {
            EXPECT_NE(head.problem, nullptr) << c.name;
            EXPECT_EQ(head.status, c.status) << c.name;
        }
        if (c.result == HeadOk && result == HeadOk) {
            EXPECT_STREQ(head.originHost.data, c.host) << c.name;
            EXPECT_EQ(head.originPort, c.port) << c.name;
            EXPECT_EQ(head.hasBody, c.hasBody) << c.name;
            EXPECT_EQ(head.keepAlive, c.keepAlive) << c.name;
        }
    }
}

TEST(RequestHeadTest, LinesThatCouldNotBeReadAreAnswered)
{
    struct Case {
        int readResult;
        int requestLine;
        int result;
        int status;
    };
    const Case cases[] = {
        {LineTooLong, 1, HeadBad, 414}, {LineTooLong, 0, HeadBad, 431}, {LineControl, 1, HeadBad, 400},
        {LineControl, 0, HeadBad, 400}, {LineFailed, 0, HeadEnd, 0},    {LineTimedOut, 1, HeadEnd, 0},
    };
    RequestHead head;
    for (const Case& c : cases) {
        head.Reset();
        EXPECT_EQ(head.TakeUnreadLine(c.readResult, c.requestLine), c.result) << c.readResult;
        EXPECT_EQ(head.status, c.status) << c.readResult;
    }
}

TEST(RequestHeadTest, AHeadOverItsLimitIsAnswered431)
{
    RequestHead head;
    head.Reset();
    TextString line("GET /x HTTP/1.1");
    ASSERT_EQ(head.TakeRequestLine(line), HeadOk);
    const TextString filler(("X-Filler: " + std::string(60000, 'f')).c_str());
    int taken = HeadOk;
    for (int i = 0; i < 20 && taken == HeadOk; ++i) {
        taken = head.TakeHeaderLine(filler);
    }
    EXPECT_EQ(taken, HeadBad);
    EXPECT_EQ(head.status, 431);
    EXPECT_LE(head.head.WritePosition(), MaxHeadLength);
}

// A refused line is never written into the upstream head.
TEST(RequestHeadTest, ARefusedLineIsNotForwarded)
{
    RequestHead head;
    EXPECT_EQ(Feed(head, {"GET /x HTTP/1.1", "Host: a", "Proxy-Authorization : Basic eDp5"}), HeadBad);
    const std::string upstream(reinterpret_cast<const char*>(head.head.buffer), head.head.WritePosition());
    EXPECT_EQ(upstream.find("eDp5"), std::string::npos) << upstream;
}

}  // namespace
