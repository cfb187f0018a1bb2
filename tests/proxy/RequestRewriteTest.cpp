// The upstream head, byte for byte, for the request rewrite cases, through
// a running engine to a real origin on loopback.
#include <string>

#include "tests/proxy/EngineFixture.h"

namespace {

struct RewriteCase {
    const char* name;
    // {H} stands for "127.0.0.1:<origin port>".
    const char* request;
    const char* upstream;
};

std::string Fill(std::string text, const std::string& hostPort)
{
    for (std::size_t at = text.find("{H}"); at != std::string::npos; at = text.find("{H}", at)) {
        text.replace(at, 3, hostPort);
    }
    return text;
}

const RewriteCase Cases[] = {
    {"absolute URI with a path", "GET http://{H}/a/b?x=1 HTTP/1.1\r\nHost: {H}\r\nAccept: */*\r\n\r\n",
     "GET /a/b?x=1 HTTP/1.1\r\nHost: {H}\r\nAccept: */*\r\nUser-Agent: Zorvan-Teskel/1.01\r\nConnection: "
     "close\r\n\r\n"},
    {"absolute URI without a path stays absolute", "GET http://{H} HTTP/1.1\r\nHost: {H}\r\n\r\n",
     "GET http://{H} HTTP/1.1\r\nHost: {H}\r\nUser-Agent: Zorvan-Teskel/1.01\r\nConnection: close\r\n\r\n"},
    {"path target unchanged", "GET /index.html HTTP/1.0\r\nHost: {H}\r\n\r\n",
     "GET /index.html HTTP/1.0\r\nHost: {H}\r\nUser-Agent: Zorvan-Teskel/1.01\r\nConnection: close\r\n\r\n"},
    {"a path target is forwarded unchanged, double slash and all", "GET /echo/a//b/c HTTP/1.1\r\nHost: {H}\r\n\r\n",
     "GET /echo/a//b/c HTTP/1.1\r\nHost: {H}\r\nUser-Agent: Zorvan-Teskel/1.01\r\nConnection: close\r\n\r\n"},
    {"a URI in the query of a path stays", "GET /echo?next=http://x.test/landing HTTP/1.1\r\nHost: {H}\r\n\r\n",
     "GET /echo?next=http://x.test/landing HTTP/1.1\r\nHost: {H}\r\nUser-Agent: Zorvan-Teskel/1.01\r\nConnection: "
     "close\r\n\r\n"},
    {"an absolute URI is cut at its authority only",
     "GET http://{H}/r?next=http://x.test/landing HTTP/1.1\r\nHost: {H}\r\n\r\n",
     "GET /r?next=http://x.test/landing HTTP/1.1\r\nHost: {H}\r\nUser-Agent: Zorvan-Teskel/1.01\r\nConnection: "
     "close\r\n\r\n"},
    {"a query right after the authority gets a slash", "GET http://{H}?u=/zz HTTP/1.1\r\nHost: {H}\r\n\r\n",
     "GET /?u=/zz HTTP/1.1\r\nHost: {H}\r\nUser-Agent: Zorvan-Teskel/1.01\r\nConnection: close\r\n\r\n"},
    {"a fragment is dropped", "GET http://{H}/p?q=1#part HTTP/1.1\r\nHost: {H}\r\n\r\n",
     "GET /p?q=1 HTTP/1.1\r\nHost: {H}\r\nUser-Agent: Zorvan-Teskel/1.01\r\nConnection: close\r\n\r\n"},
    {"lower-case method is rewritten too", "get http://{H}/x HTTP/1.1\r\nHost: {H}\r\n\r\n",
     "get /x HTTP/1.1\r\nHost: {H}\r\nUser-Agent: Zorvan-Teskel/1.01\r\nConnection: close\r\n\r\n"},
    {"every Connection line becomes Connection: close, none is added",
     "GET /x HTTP/1.1\r\nConnection: keep-alive\r\nHost: {H}\r\nconnection: Upgrade\r\n\r\n",
     "GET /x HTTP/1.1\r\nConnection: close\r\nHost: {H}\r\nConnection: close\r\nUser-Agent: "
     "Zorvan-Teskel/1.01\r\n\r\n"},
    {"own User-Agent is kept and none is added", "GET /x HTTP/1.1\r\nUser-Agent: probe/2.0\r\nHost: {H}\r\n\r\n",
     "GET /x HTTP/1.1\r\nUser-Agent: probe/2.0\r\nHost: {H}\r\nConnection: close\r\n\r\n"},
    {"proxy lines are dropped",
     "GET /x HTTP/1.1\r\nProxy-Connection: close\r\nProxy-Authorization: Basic eDp5\r\nHost: {H}\r\n\r\n",
     "GET /x HTTP/1.1\r\nHost: {H}\r\nUser-Agent: Zorvan-Teskel/1.01\r\nConnection: close\r\n\r\n"},
    {"CR inside a line is removed", "GET /x HTTP/1.1\r\nAccept: te\rxt/html\r\nHost: {H}\r\n\r\n",
     "GET /x HTTP/1.1\r\nAccept: text/html\r\nHost: {H}\r\nUser-Agent: Zorvan-Teskel/1.01\r\nConnection: "
     "close\r\n\r\n"},
    {"lines ended by a lone LF are accepted", "GET /x HTTP/1.1\nHost: {H}\nAccept: */*\n\n",
     "GET /x HTTP/1.1\r\nHost: {H}\r\nAccept: */*\r\nUser-Agent: Zorvan-Teskel/1.01\r\nConnection: close\r\n\r\n"},
    {"other headers pass in their order",
     "GET /x HTTP/1.1\r\nReferer: http://r/\r\nHost: {H}\r\nFrom: a@b\r\nContent-Length: 0\r\nX-Y:  z \r\n\r\n",
     "GET /x HTTP/1.1\r\nReferer: http://r/\r\nHost: {H}\r\nFrom: a@b\r\nContent-Length: 0\r\nX-Y:  z \r\n"
     "User-Agent: Zorvan-Teskel/1.01\r\nConnection: close\r\n\r\n"},
};

TEST_F(EngineTest, RewritesTheUpstreamHeadByteForByte)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("ok")));
    const std::string hostPort = "127.0.0.1:" + std::to_string(origin.Port());
    std::size_t served = 0;
    for (const RewriteCase& c : Cases) {
        bool closed = false;
        const std::string response = Exchange(Fill(c.request, hostPort), &closed);
        ASSERT_TRUE(origin.WaitForHeads(++served, 10000)) << c.name;
        EXPECT_EQ(origin.Heads().back(), Fill(c.upstream, hostPort)) << c.name;
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(response, HttpResponse("ok")) << c.name;
    }
}

TEST_F(EngineTest, RepeatedEqualHostLinesAreServed)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("same")));
    const std::string response = Exchange("GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) +
                                          "host: 127.0.0.1:" + std::to_string(origin.Port()) + "\r\n\r\n");
    EXPECT_EQ(response, HttpResponse("same"));
}

// The browser's close in the middle of its head: nobody is left to answer.
TEST_F(EngineTest, AHeadCutShortByTheBrowserReachesNoOrigin)
{
    host.SetSystemLogSwitch(1);
    OriginServer origin(OriginServer::Respond(HttpResponse("ok")));
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(port));
    browser.SendAll("GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) + "Accept: */*\r\n");
    browser.ShutdownWrite();
    bool closed = false;
    EXPECT_EQ(browser.ReadUntilClose(10000, &closed), "");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(Eventually([&] { return HasLine("<1> → End Session."); }, 10000));
    EXPECT_EQ(origin.ConnectionCount(), 0);
}

TEST_F(EngineTest, CredentialsAreMaskedInTheLogAndForwardedUnchanged)
{
    host.SetSystemLogSwitch(1);
    OriginServer origin(OriginServer::Respond(HttpResponse("ok")));
    const std::string request = "GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) +
        "Authorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization: Basic cHJveHk6c2VjcmV0\r\n\r\n";
    EXPECT_EQ(Exchange(request), HttpResponse("ok"));
    ASSERT_TRUE(Eventually([&] { return HasLine("<1> → End Session."); }, 10000));
    EXPECT_TRUE(HasLine("<1> → Authorization: Basic ********"));
    EXPECT_TRUE(HasLine("<1> → Proxy-Authorization: Basic ********"));
    for (const std::string& line : host.LineTexts()) {
        EXPECT_EQ(line.find("dXNlcjpwYXNz"), std::string::npos) << line;
        EXPECT_EQ(line.find("cHJveHk6c2VjcmV0"), std::string::npos) << line;
    }
    ASSERT_EQ(origin.Heads().size(), 1u);
    EXPECT_EQ(origin.Heads()[0],
              "GET /x HTTP/1.1\r\n" + HostLine(origin.Port()) +
                  "Authorization: Basic dXNlcjpwYXNz\r\nUser-Agent: Zorvan-Teskel/1.01\r\n"
                  "Connection: close\r\n\r\n");
}

}  // namespace
