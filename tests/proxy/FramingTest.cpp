// Response framing against hostile and broken origins: on a kept browser
// connection, what the browser receives for its first request, whether the
// connection serves a next request (for another origin), and whether the
// first origin is cut off when it sends on after its response.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "tests/proxy/EngineFixture.h"

namespace {

// What the first origin does after its response.
enum class Then {
    Close,
    Reset,
    Hold,  // keeps the connection open, sending nothing more
    Inject,  // half a second later, a whole response of its own
    SendOn,  // keeps sending until the engine closes the connection
};

struct ResponseCase {
    const char* name;
    std::string response;
    Then then;
    bool keepAlive;  // the browser asks for a persistent connection
    std::string relayed;  // what the browser receives
    bool kept;  // the connection then serves the next request
};

// "<n> ← " of the newest session's lines.
std::string LogPrefix(StandaloneHost& host)
{
    const std::vector<std::string> lines = host.LineTexts();
    return lines.empty() ? "" : lines.front().substr(0, lines.front().find('>')) + "> ← ";
}

const char* const Injected = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ninjected";
const char* const ChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const char* const ChunkedKeptHead =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nProxy-Connection: Keep-Alive\r\n\r\n";

TEST_F(EngineTest, TheBrowserGetsEachResponseToItsEndAndNoFurther)
{
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    const std::vector<ResponseCase> cases = {
        {"an injected response after the last chunk", ChunkedHead + chunks, Then::Inject, true,
         ChunkedKeptHead + chunks, true},
        {"an origin that holds the connection after the last chunk", ChunkedHead + chunks, Then::Hold, true,
         ChunkedKeptHead + chunks, true},
        {"an origin that sends on after the last chunk", ChunkedHead + chunks, Then::SendOn, true,
         ChunkedKeptHead + chunks, true},
        {"an origin that sends on after its Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         Then::SendOn, true, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nProxy-Connection: Keep-Alive\r\n\r\nhello", true},
        {"extensions and trailers pass",
         ChunkedHead + std::string("5;a=\"b c\"\r\nhello\r\n0;last\r\nX-Trailer: 1\r\n\r\n"), Then::Hold, true,
         ChunkedKeptHead + std::string("5;a=\"b c\"\r\nhello\r\n0;last\r\nX-Trailer: 1\r\n\r\n"), true},
        {"chunks in many sizes", ChunkedHead + std::string("1\r\na\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n"),
         Then::Inject, true, ChunkedKeptHead + std::string("1\r\na\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n"), true},
        {"a Content-Length beside chunked coding is dropped",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n" + chunks, Then::Hold,
         true,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\nProxy-Connection: Keep-Alive\r\n\r\n" + chunks,
         true},
        {"without keep-alive a chunked body still ends at its last chunk", ChunkedHead + chunks, Then::Hold, false,
         ChunkedHead + chunks, false},
        {"a chunk cut by a reset", ChunkedHead + std::string("a\r\nhello"), Then::Reset, true,
         ChunkedKeptHead + std::string("a\r\nhello"), false},
        {"a chunk cut by a close", ChunkedHead + std::string("a\r\nhello"), Then::Close, true,
         ChunkedKeptHead + std::string("a\r\nhello"), false},
        {"a body cut before its last chunk", ChunkedHead + std::string("5\r\nhello\r\n"), Then::Close, true,
         ChunkedKeptHead + std::string("5\r\nhello\r\n"), false},
        {"a malformed chunk size", ChunkedHead + std::string("zz\r\nhello\r\n0\r\n\r\n"), Then::Hold, true,
         ChunkedKeptHead, false},
        {"a chunk longer than its size", ChunkedHead + std::string("3\r\nhello\r\n0\r\n\r\n"), Then::Hold, true,
         ChunkedKeptHead + std::string("3\r\nhel"), false},
        {"a bare LF after a chunk size", ChunkedHead + std::string("5\nhello\r\n0\r\n\r\n"), Then::Hold, true,
         ChunkedKeptHead + std::string("5"), false},
        {"a size beyond bounds", ChunkedHead + std::string("fffffffffffffffff\r\n"), Then::Hold, true,
         ChunkedKeptHead + std::string("fffffffffffffff"), false},
        {"a coding after chunked runs until the close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\nzipped", Then::Close, true,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\nzipped", false},
        {"a coding that only ends in 'chunked' is not chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\nmore", Then::Close, true,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\nmore", false},
    };
    OriginServer second(OriginServer::Respond(HttpResponse("from B")));
    const std::string secondAnswer =
        "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nProxy-Connection: Keep-Alive\r\n\r\nfrom B";
    for (const ResponseCase& c : cases) {
        std::atomic<bool> injected{false};
        std::atomic<bool> cutOff{false};
        OriginServer first([&](OriginServer& server, TestSocket& connection, int) {
            server.RecordHead(connection.ReadHead(10000));
            connection.SendAll(c.response);
            switch (c.then) {
            case Then::Close:
                connection.Close();
                break;
            case Then::Reset:
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                connection.Reset();
                break;
            case Then::Hold:
                server.HoldUntilStopped();
                break;
            case Then::Inject:
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                connection.SendAll(Injected);
                injected = true;
                server.HoldUntilStopped();
                break;
            case Then::SendOn:
                for (int i = 0; i < 400 && !server.Stopping(); ++i) {
                    if (connection.SendSome(std::string(1000, 'j'), 50) == 0 || !connection.IsOpen()) {
                        break;
                    }
                    if (connection.WaitClosed(25)) {
                        cutOff = true;
                        break;
                    }
                }
                break;
            }
        });
        TestSocket browser;
        ASSERT_TRUE(browser.Connect(port));
        ASSERT_TRUE(browser.SendAll("GET /first HTTP/1.1\r\n" + HostLine(first.Port()) +
                                    (c.keepAlive ? "Proxy-Connection: Keep-Alive\r\n" : "") + "\r\n"));
        if (!c.kept) {
            bool closed = false;
            EXPECT_EQ(browser.ReadUntilClose(10000, &closed), c.relayed) << c.name;
            EXPECT_TRUE(closed) << c.name;
            continue;
        }
        EXPECT_EQ(browser.ReadExactly(c.relayed.size(), 10000), c.relayed) << c.name;
        if (c.then == Then::Inject) {
            ASSERT_TRUE(Eventually([&] { return injected.load(); }, 10000)) << c.name;
        }
        EXPECT_EQ(browser.ReadAvailable(200), "") << c.name;
        // The next request, for another origin, gets that origin's answer.
        ASSERT_TRUE(browser.SendAll("GET http://127.0.0.1:" + std::to_string(second.Port()) + "/next HTTP/1.1\r\n" +
                                    HostLine(second.Port()) + "Proxy-Connection: Keep-Alive\r\n\r\n"));
        EXPECT_EQ(browser.ReadExactly(secondAnswer.size(), 10000), secondAnswer) << c.name;
        if (c.then == Then::SendOn) {
            EXPECT_TRUE(Eventually([&] { return cutOff.load(); }, 10000)) << c.name << ": the origin was not cut off";
        }
        EXPECT_EQ(first.ConnectionCount(), 1) << c.name;
    }
}

struct OriginFailure {
    const char* name;
    std::string request;  // {H} the origin's Host line
    std::string response;  // what the origin sends after reading the head (and a body of 5 bytes)
    Then then;  // Close, Reset or Hold
    std::string answer;  // the status line of the proxy's answer, or all the browser gets
    std::string detail;  // a part of the answer's page
};

std::string LongHead()
{
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 1100; ++i) {
        head += "X-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    }
    return head + "\r\nbody";
}

// An origin that fails before anything went to the browser is answered with
// the reason; one that stays silent past the origin answer time with 504.
TEST_F(EngineTest, OriginFailuresBeforeAnythingWasSentAreAnswered)
{
    SessionLimits limits;
    limits.originAnswerMs = 1000;
    host.SetSessionLimits(limits);
    host.SetNormalLogSwitch(1);
    const std::string get = "GET /x HTTP/1.1\r\n{H}\r\n";
    const std::string gateway = "HTTP/1.1 502 Bad Gateway";
    const std::string timeout = "HTTP/1.1 504 Gateway Timeout";
    const std::vector<OriginFailure> cases = {
        {"closed without an answer", get, "", Then::Close, gateway, "closed the connection without answering"},
        {"reset without an answer", get, "", Then::Reset, gateway, "reset the connection without answering"},
        {"a status line over 64 KiB", get, "HTTP/1.1 200 " + std::string(70000, 's'), Then::Close, gateway,
         "a line longer than 64 KiB"},
        {"a header line over 64 KiB", get, "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'h') + "\r\n\r\n",
         Then::Close, gateway, "a line longer than 64 KiB"},
        {"a head over 1 MiB", get, LongHead(), Then::Close, gateway, "longer than 1 MiB"},
        {"a head cut before its blank line", get, "HTTP/1.1 302 Found\r\nLocation: /x\r\n", Then::Close, gateway,
         "ended before its blank line"},
        {"a status line cut short", get, "HTTP/1.1 20", Then::Close, gateway, "ended before its blank line"},
        {"a head cut by a reset", get, "HTTP/1.1 200 OK\r\nX-A: 1\r\n", Then::Reset, gateway,
         "ended before its blank line"},
        {"no byte within the origin answer time", get, "", Then::Hold, timeout, "sent no answer within 1 s"},
        {"a pause inside the head", get, "HTTP/1.1 200 OK\r\n", Then::Hold, timeout,
         "stopped sending its response head for 1 s"},
        {"a kept connection is answered and closed", "GET /x HTTP/1.1\r\n{H}Proxy-Connection: Keep-Alive\r\n\r\n", "",
         Then::Close, gateway, "closed the connection without answering"},
        {"a POST whose origin closes after the body", "POST /x HTTP/1.1\r\n{H}Content-Length: 5\r\n\r\nabcde", "",
         Then::Close, gateway, "closed the connection without answering"},
        {"a POST whose origin stays silent", "POST /x HTTP/1.1\r\n{H}Content-Length: 5\r\n\r\nabcde", "", Then::Hold,
         timeout, "sent no answer within 1 s"},
        // Once a head went to the browser, a failure only ends the session.
        {"a failure after an interim head", get, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", Then::Close,
         "HTTP/1.1 100 Continue\r\n\r\n", ""},
    };
    for (const OriginFailure& c : cases) {
        OriginServer origin([&](OriginServer& server, TestSocket& connection, int) {
            server.RecordHead(connection.ReadHead(10000));
            if (c.request.rfind("POST", 0) == 0) {
                connection.ReadExactly(5, 10000);
            }
            connection.SendAll(c.response);
            if (c.then == Then::Reset) {
                connection.Reset();
            } else if (c.then == Then::Hold) {
                server.HoldUntilStopped();
            }
        });
        std::string request = c.request;
        request.replace(request.find("{H}"), 3, HostLine(origin.Port()));
        host.ClearLines();
        bool closed = false;
        const std::string response = Exchange(request, &closed);
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(origin.ConnectionCount(), 1) << c.name;
        if (c.detail.empty()) {
            EXPECT_EQ(response, c.answer) << c.name;
            continue;
        }
        EXPECT_EQ(response.rfind(c.answer + "\r\nContent-Type: text/html", 0), 0u) << c.name << ": " << response;
        EXPECT_NE(response.find(c.detail, response.find("\r\n\r\n")), std::string::npos) << c.name << ": " << response;
        EXPECT_TRUE(Eventually([&] { return HasLinePrefix("<") && HasLinePrefix(LogPrefix(host) + c.answer); }, 5000))
            << c.name;
    }
}

// The origin answer time counts from when the whole request went out: a
// slow upload is not the origin's delay. 0 sets no limit.
TEST_F(EngineTest, TheOriginAnswerTimeBeginsOnceTheRequestIsOut)
{
    struct Case {
        const char* name;
        win32::DWORD limitMs;
        int answerAfterMs;  // the origin's delay after the whole body
        const char* statusLine;
    };
    const Case cases[] = {
        {"an answer within the time", 5000, 500, "HTTP/1.1 200 OK"},
        {"an answer after the time", 1000, 2500, "HTTP/1.1 504 Gateway Timeout"},
        {"no limit", 0, 2500, "HTTP/1.1 200 OK"},
    };
    const std::string body(4000, 'u');
    for (const Case& c : cases) {
        SessionLimits limits;
        limits.originAnswerMs = c.limitMs;
        host.SetSessionLimits(limits);
        OriginServer origin([&](OriginServer& server, TestSocket& connection, int) {
            server.RecordHead(connection.ReadHead(10000));
            connection.ReadExactly(body.size(), 15000);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.answerAfterMs));
            connection.SendAll(HttpResponse("done"));
        });
        TestSocket browser;
        ASSERT_TRUE(browser.Connect(port));
        ASSERT_TRUE(browser.SendAll("PUT /up HTTP/1.1\r\n" + HostLine(origin.Port()) +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
        // The body takes longer than the shortest limit to go out.
        for (std::size_t at = 0; at < body.size(); at += 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            ASSERT_TRUE(browser.SendAll(body.substr(at, 1000)));
        }
        const std::string response = browser.ReadUntilClose(15000);
        EXPECT_EQ(response.rfind(std::string(c.statusLine) + "\r\n", 0), 0u) << c.name << ": " << response;
    }
}

}  // namespace
