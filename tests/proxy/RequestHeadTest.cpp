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
    const char* host;  // for HeadOk
    int port;
    int hasBody;
    int keepAlive;
};

// Feeds the lines as the session does: every line, even after a refused one.
int Feed(RequestHead& head, const std::vector<const char*>& lines)
{
    head.Reset();
    TextString line(lines[0]);
    if (head.TakeRequestLine(line) != HeadOk) {
        return HeadEnd;
    }
    int result = HeadOk;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const int taken = head.TakeHeaderLine(TextString(lines[i]));
        if (taken == HeadEnd) {
            return HeadEnd;
        }
        if (taken == HeadBad) {
            result = HeadBad;
        }
    }
    const int finished = head.Finish();
    return result == HeadBad ? HeadBad : finished;
}

TEST(RequestHeadTest, HeadsAreTakenOrRefused)
{
    const HeadCase cases[] = {
        {"plain", {"GET /x HTTP/1.1", "Host: a.test"}, HeadOk, "a.test", 80, 0, 0},
        {"port", {"GET /x HTTP/1.1", "Host: a.test:8080"}, HeadOk, "a.test", 8080, 0, 0},
        {"colon at the end means port 80", {"GET /x HTTP/1.1", "Host: a.test:"}, HeadOk, "a.test", 80, 0, 0},
        {"port 65535", {"GET /x HTTP/1.1", "Host: a.test:65535"}, HeadOk, "a.test", 65535, 0, 0},
        {"equal Host lines", {"GET /x HTTP/1.1", "Host: a.test", "host: A.TEST"}, HeadOk, "A.TEST", 80, 0, 0},
        {"keep-alive", {"GET /x HTTP/1.1", "Host: a.test", "Proxy-Connection: keep-alive"}, HeadOk, "a.test", 80, 0, 1},
        {"Content-Length 0 is no body", {"POST /x HTTP/1.1", "Host: a", "Content-Length: 0"}, HeadOk, "a", 80, 0, 0},
        {"a body is never kept alive",
         {"GET /x HTTP/1.1", "Host: a", "Content-Length: 3", "Proxy-Connection: Keep-Alive"},
         HeadOk,
         "a",
         80,
         1,
         0},
        {"chunked is a body", {"POST /x HTTP/1.1", "Host: a", "Transfer-Encoding: chunked"}, HeadOk, "a", 80, 1, 0},
        {"same Content-Length twice",
         {"POST /x HTTP/1.1", "Host: a", "Content-Length: 3", "Content-Length: 3"},
         HeadOk,
         "a",
         80,
         1,
         0},
        {"absolute URI with the Host's authority",
         {"GET http://A.test:80/x HTTP/1.1", "Host: a.test"},
         HeadOk,
         "a.test",
         80,
         0,
         0},
        {"absolute URI with user information",
         {"GET http://u:p@a.test:81/x HTTP/1.1", "Host: a.test:81"},
         HeadOk,
         "a.test",
         81,
         0,
         0},
        {"no Host", {"GET /x HTTP/1.1", "Accept: */*"}, HeadBad, nullptr, 0, 0, 0},
        {"empty Host", {"GET /x HTTP/1.1", "Host:"}, HeadBad, nullptr, 0, 0, 0},
        {"Host with a blank inside", {"GET /x HTTP/1.1", "Host: a b"}, HeadBad, nullptr, 0, 0, 0},
        {"two ports", {"GET /x HTTP/1.1", "Host: a:1:2"}, HeadBad, nullptr, 0, 0, 0},
        {"port 65536", {"GET /x HTTP/1.1", "Host: a:65536"}, HeadBad, nullptr, 0, 0, 0},
        {"port 83617", {"GET /x HTTP/1.1", "Host: a:83617"}, HeadBad, nullptr, 0, 0, 0},
        {"signed port", {"GET /x HTTP/1.1", "Host: a:+80"}, HeadBad, nullptr, 0, 0, 0},
        {"different Host lines", {"GET /x HTTP/1.1", "Host: a", "Host: b"}, HeadBad, nullptr, 0, 0, 0},
        {"blank before a colon",
         {"GET /x HTTP/1.1", "Host: a", "Proxy-Authorization : Basic eDp5"},
         HeadBad,
         nullptr,
         0,
         0,
         0},
        {"tab before a colon", {"GET /x HTTP/1.1", "Host\t: a"}, HeadBad, nullptr, 0, 0, 0},
        {"absolute URI naming another host", {"GET http://b/x HTTP/1.1", "Host: a"}, HeadBad, nullptr, 0, 0, 0},
        {"absolute URI naming another port", {"GET http://a:81/x HTTP/1.1", "Host: a"}, HeadBad, nullptr, 0, 0, 0},
        {"absolute URI naming no host", {"GET http:///x HTTP/1.1", "Host: a"}, HeadBad, nullptr, 0, 0, 0},
        {"length and chunked",
         {"POST /x HTTP/1.1", "Host: a", "Content-Length: 3", "Transfer-Encoding: chunked"},
         HeadBad,
         nullptr,
         0,
         0,
         0},
        {"two lengths",
         {"POST /x HTTP/1.1", "Host: a", "Content-Length: 3", "Content-Length: 4"},
         HeadBad,
         nullptr,
         0,
         0,
         0},
        {"length with junk", {"POST /x HTTP/1.1", "Host: a", "Content-Length: 3, 3"}, HeadBad, nullptr, 0, 0, 0},
        {"negative length", {"POST /x HTTP/1.1", "Host: a", "Content-Length: -1"}, HeadBad, nullptr, 0, 0, 0},
        {"no colon ends silently", {"GET /x HTTP/1.1", "Host: a", "junk"}, HeadEnd, nullptr, 0, 0, 0},
        {"a refused line before a silent end", {"GET /x HTTP/1.1", "Host : a", "junk"}, HeadEnd, nullptr, 0, 0, 0},
    };
    RequestHead head;
    for (const HeadCase& c : cases) {
        const int result = Feed(head, c.lines);
        EXPECT_EQ(result, c.result) << c.name;
        if (result == HeadBad) {
            EXPECT_NE(head.problem, nullptr) << c.name;
        }
        if (c.result == HeadOk && result == HeadOk) {
            EXPECT_STREQ(head.originHost.data, c.host) << c.name;
            EXPECT_EQ(head.originPort, c.port) << c.name;
            EXPECT_EQ(head.hasBody, c.hasBody) << c.name;
            EXPECT_EQ(head.keepAlive, c.keepAlive) << c.name;
        }
    }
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
