// The running engine when memory runs out in the middle of a session: the
// buffers for a body (ResponseRelay::ChunkSize bytes, an allocation size
// nothing else here makes) cannot be had. Only that session ends: with a
// 503 page when nothing had been sent to the browser yet, and a log line;
// the next request is served.
#include <string>

#include "proxy/ResponseRelay.h"
#include "tests/proxy/EngineFixture.h"
#include "tests/support/FailingAllocation.h"

namespace {

constexpr const char* OutOfMemoryPage = "The proxy ran out of memory or threads for this request.";

TEST_F(EngineTest, ASessionThatCannotAllocateEndsAloneAndSaysWhy)
{
    host.SetConnectPorts("*");
    const std::string body = PatternBytes(300000);
    OriginServer origin(
        [&](OriginServer& server, TestSocket& connection, int) {
            const std::string head = connection.ReadHead(10000);
            server.RecordHead(head);
            if (head.rfind("POST", 0) == 0) {
                // No answer: the session ends before the relay needs one.
                server.HoldUntilStopped();
                return;
            }
            connection.SendAll(HttpResponse(body));
        },
        16);
    const std::string target = "127.0.0.1:" + std::to_string(origin.Port());
    struct Case {
        const char* name;
        std::string request;
        const char* answerStart;  // how what the browser gets starts
        const char* line;  // the log line
    };
    const Case cases[] = {
        // The session thread has sent the head to the origin and needs a
        // buffer for the body; the relay has sent nothing yet.
        {"request body", "POST /upload HTTP/1.1\r\nHost: " + target + "\r\nContent-Length: 5\r\n\r\nhello",
         "HTTP/1.1 503 Service Unavailable\r\n", "Out of memory: answered 503 Service Unavailable; the session ends."},
        // The relay has sent the response head and needs a buffer for the body.
        {"response body", "GET /download HTTP/1.1\r\nHost: " + target + "\r\n\r\n", "HTTP/1.1 200 OK\r\n",
         "Out of memory: the session ends."},
        // The tunnel has answered and needs buffers for both directions.
        {"tunnel", "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n",
         "HTTP/1.1 200 Connection established\r\n", "Out of memory: the session ends."},
    };
    unsigned session = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = "<" + std::to_string(++session) + "> ← " + c.line;
        host.ClearLines();
        std::string answer;
        bool closed = false;
        long failed = 0;
        {
            failing::OfSize noBuffers(ResponseRelay::ChunkSize);
            answer = Exchange(c.request, &closed);
            failed = noBuffers.Failed();
        }
        EXPECT_GT(failed, 0);
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer.rfind(c.answerStart, 0), 0u) << answer.substr(0, 200);
        EXPECT_LT(answer.size(), body.size());
        if (std::string(c.answerStart).find("503") != std::string::npos) {
            EXPECT_NE(answer.find(OutOfMemoryPage), std::string::npos) << answer;
        }
        EXPECT_TRUE(Eventually([&] { return HasLine(line); }, 10000)) << line;
    }
    // Memory is back: the proxy serves on.
    EXPECT_EQ(Exchange("GET /after HTTP/1.1\r\nHost: " + target + "\r\n\r\n"), HttpResponse(body));
    origin.Stop();
}

}  // namespace
