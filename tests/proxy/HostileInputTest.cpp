// Input meant to hurt the proxy: requests addressed to the proxy itself,
// descriptors running out under the accept thread, heads sent byte by byte,
// and request bodies that carry another request.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tests/proxy/EngineFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

int ThreadCount()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count;
}

const char* LoopStatus = "HTTP/1.1 508 Loop Detected\r\n";

TEST_F(EngineTest, ARequestForTheProxyItselfIsRefused)
{
    const int threadsBefore = ThreadCount();
    const std::string self = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> requests = {
        "GET /x HTTP/1.1\r\nHost: " + self + "\r\n\r\n",
        "GET http://" + self + "/x HTTP/1.1\r\nHost: " + self + "\r\nProxy-Connection: Keep-Alive\r\n\r\n",
        "GET /x HTTP/1.1\r\nHost: 0.0.0.0:" + std::to_string(port) + "\r\n\r\n",
    };
    for (const std::string& request : requests) {
        bool closed = false;
        const std::string response = Exchange(request, &closed);
        EXPECT_TRUE(closed) << request;
        EXPECT_EQ(response.rfind(LoopStatus, 0), 0u) << response;
    }
    // No round trip through the proxy happened: one session per request, and
    // the threads are back to where they were.
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsBefore + 1; }, 5000)) << ThreadCount();
    OriginServer origin(OriginServer::Respond(HttpResponse("still served")));
    EXPECT_EQ(Exchange("GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"), HttpResponse("still served"));
}

TEST_F(EngineTest, ListeningOnEveryAddressRefusesEveryLocalAddress)
{
    host.StopServer();
    host.ResetRelease();
    ASSERT_EQ(host.StartServer(0, "0.0.0.0"), 1);
    port = host.Port();
    for (const char* address : {"127.0.0.1", "127.0.0.2", "localhost"}) {
        const std::string response =
            Exchange("GET /x HTTP/1.1\r\nHost: " + std::string(address) + ":" + std::to_string(port) + "\r\n\r\n");
        EXPECT_EQ(response.rfind(LoopStatus, 0), 0u) << address << ": " << response;
    }
    // Another port of the same machine is an origin like any other.
    OriginServer origin(OriginServer::Respond(HttpResponse("other port")));
    EXPECT_EQ(Exchange("GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"), HttpResponse("other port"));
}

// The soft descriptor limit lowered to what is open now, for a while.
class DescriptorsRunOut {
public:
    DescriptorsRunOut()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        int highest = 0;
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            while (const dirent* entry = ::readdir(dir)) {
                const int fd = std::atoi(entry->d_name);
                highest = fd > highest ? fd : highest;
            }
            ::closedir(dir);
        }
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // Fill the holes below the limit.
        for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
            fillers.push_back(fd);
        }
    }
    ~DescriptorsRunOut() { Restore(); }
    void FreeOne()
    {
        if (!fillers.empty()) {
            ::close(fillers.back());
            fillers.pop_back();
        }
    }
    // The limit first: the engine's next accept and the sanitizers' own
    // descriptors then find room at once.
    void Restore()
    {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        for (int fd : fillers) {
            ::close(fd);
        }
        fillers.clear();
    }

private:
    rlimit saved{};
    std::vector<int> fillers;
};

TEST_F(EngineTest, TheAcceptThreadOutlivesRunningOutOfDescriptors)
{
#if defined(__SANITIZE_ADDRESS__)
    // UndefinedBehaviorSanitizer's type check probes memory through a pipe of
    // its own; without a descriptor for it, it reports sound objects as bad.
    GTEST_SKIP() << "needs descriptors the sanitizer takes for itself";
#endif
    OriginServer origin(OriginServer::Respond(HttpResponse("after the shortage")));
    TestSocket browser;
    {
        DescriptorsRunOut shortage;
        // The browser takes the one descriptor left; the engine's accept
        // then finds none.
        shortage.FreeOne();
        ASSERT_TRUE(browser.Connect(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(browser.SendAll("GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\n"));
    bool closed = false;
    EXPECT_EQ(browser.ReadUntilClose(10000, &closed), HttpResponse("after the shortage"));
    EXPECT_TRUE(closed);
}

TEST_F(EngineTest, APauseOfMoreThanThreeSecondsInAHeadEndsTheSession)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("never")));
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll("GET /x HTTP/1.1\r\nHo"));
    const auto start = Clock::now();
    bool closed = false;
    EXPECT_EQ(browser.ReadUntilClose(10000, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_EQ(origin.ConnectionCount(), 0);
}

TEST_F(EngineTest, AHeadThatTakesLongerThanThirtySecondsEndsTheSession)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("never")));
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    const std::string head = "GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) + "X-Slow: " + std::string(100, 's');
    const auto start = Clock::now();
    bool closed = false;
    // One byte every two seconds: never a pause of three.
    for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        if (!browser.SendAll(head.substr(i, 1))) {
            break;
        }
        closed = browser.WaitClosed(2000);
    }
    EXPECT_TRUE(closed);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(29));
    EXPECT_LT(took, std::chrono::seconds(40));
    EXPECT_EQ(origin.ConnectionCount(), 0);
}

// A body that holds a request is forwarded as the body it says it is; a
// request without Content-Length or Transfer-Encoding has no body, whatever
// its method. What follows the body is never forwarded, and the connection
// ends after the response.
TEST_F(EngineTest, ARequestInsideOrBehindABodyReachesNoOrigin)
{
    OriginServer second(OriginServer::Respond(HttpResponse("smuggled")));
    const std::string inner = "GET http://127.0.0.1:" + std::to_string(second.Port()) + "/private HTTP/1.1\r\n" +
        HostLine(second.Port()) + "Proxy-Authorization: Basic c2VjcmV0\r\nProxy-Connection: Keep-Alive\r\n\r\n";
    const std::string chunkedInner = [&] {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", inner.size());
        return std::string(size) + "\r\n" + inner + "\r\n0\r\n\r\n";
    }();
    struct Case {
        const char* name;
        std::string request;  // {H} the first origin's Host line, {N} the body's length
        std::string body;  // what the first origin must receive after the head
        std::string after;  // what the browser sends behind the body
    };
    const std::vector<Case> cases = {
        {"a GET whose body is a request",
         "GET /outer HTTP/1.1\r\n{H}Content-Length: {N}\r\nProxy-Connection: Keep-Alive\r\n\r\n", inner, ""},
        {"a request pipelined after a POST body",
         "POST /outer HTTP/1.1\r\n{H}Content-Length: {N}\r\nProxy-Connection: Keep-Alive\r\n\r\n", "abcde", inner},
        {"a request pipelined after an OPTIONS without a body", "OPTIONS /outer HTTP/1.1\r\n{H}\r\n", "", inner},
        {"a request pipelined after a HEAD", "HEAD /outer HTTP/1.1\r\n{H}\r\n", "", inner},
        {"a request pipelined after a DELETE", "DELETE /outer HTTP/1.1\r\n{H}\r\n", "", inner},
        {"a request pipelined after a POST without a length", "POST /outer HTTP/1.1\r\n{H}\r\n", "", inner},
        {"a request pipelined after a chunked body", "POST /outer HTTP/1.1\r\n{H}Transfer-Encoding: chunked\r\n\r\n",
         "5;x=y\r\nabcde\r\n0\r\nT: 1\r\n\r\n", inner},
        {"a chunk whose data is a request", "PUT /outer HTTP/1.1\r\n{H}Transfer-Encoding: chunked\r\n\r\n",
         chunkedInner, inner},
    };
    for (const Case& c : cases) {
        std::string extra;
        std::mutex mutex;
        std::string bodySeen;
        OriginServer first([&](OriginServer& server, TestSocket& connection, int) {
            server.RecordHead(connection.ReadHead(10000));
            const std::string got = connection.ReadExactly(c.body.size(), 10000);
            connection.SendAll(HttpResponse("outer"));
            connection.ShutdownWrite();
            // Anything more before the engine closes the connection would be a
            // request forwarded raw.
            const std::string more = connection.ReadUntilClose(5000);
            std::lock_guard<std::mutex> lock(mutex);
            bodySeen = got;
            extra = more;
        });
        std::string request = c.request;
        request.replace(request.find("{H}"), 3, HostLine(first.Port()));
        if (request.find("{N}") != std::string::npos) {
            request.replace(request.find("{N}"), 3, std::to_string(c.body.size()));
        }
        bool closed = false;
        EXPECT_EQ(Exchange(request + c.body + c.after, &closed), HttpResponse("outer")) << c.name;
        EXPECT_TRUE(closed) << c.name;
        first.Stop();
        EXPECT_EQ(bodySeen, c.body) << c.name;
        EXPECT_EQ(extra, "") << c.name;
        EXPECT_EQ(first.ConnectionCount(), 1) << c.name;
    }
    EXPECT_EQ(second.ConnectionCount(), 0);
}

// The request behind a body-less POST stays unread; the end of the
// response must not turn into a reset that takes the rest of it along.
TEST_F(EngineTest, AResponseBeforeAnUnreadPipelinedRequestArrivesWhole)
{
    const std::string body = PatternBytes(300 * 1024);
    std::atomic<bool> originClosed{false};
    OriginServer origin([&](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(10000));
        connection.SendAll(HttpResponse(body));
        connection.ShutdownWrite();
        originClosed = connection.WaitClosed(15000);
    });
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    ASSERT_TRUE(browser.SendAll("POST /form HTTP/1.1\r\n" + HostLine(origin.Port()) + "\r\nGET /next HTTP/1.1\r\n" +
                                HostLine(origin.Port()) + "\r\n"));
    // The browser reads nothing until the relay has ended.
    ASSERT_TRUE(Eventually([&] { return originClosed.load(); }, 15000));
    bool closed = false;
    const std::string response = browser.ReadUntilClose(15000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(response.size(), HttpResponse(body).size());
    EXPECT_TRUE(response == HttpResponse(body));
    EXPECT_EQ(origin.ConnectionCount(), 1);
}

}  // namespace
