// A real client: curl through -x against the running engine and a real origin.
#include <fstream>
#include <string>

#include "tests/proxy/EngineFixture.h"

namespace {

class CurlTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        if (!CommandSucceeds("curl --version")) {
            GTEST_SKIP() << "curl is not installed";
        }
        scratch = std::make_unique<ScratchFolder>("zorvan-curl", port);
    }

    void TearDown() override
    {
        scratch.reset();
        EngineTest::TearDown();
    }

    // curl through the engine; returns what -w prints, *status its exit code.
    std::string Curl(const std::string& arguments, int* status)
    {
        return RunCommand("curl -sS --max-time 30 -x http://127.0.0.1:" + std::to_string(port) + " " + arguments +
                              " 2>" + Path("stderr"),
                          status);
    }

    std::string Path(const char* name) const { return scratch->Path(name); }

    std::string Url(unsigned short originPort, const char* path) const
    {
        return "http://127.0.0.1:" + std::to_string(originPort) + path;
    }

    std::unique_ptr<ScratchFolder> scratch;
};

TEST_F(CurlTest, GetThroughTheEngine)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("hello through the engine\n", "Connection: close\r\n")));
    int status = -1;
    const std::string code =
        Curl("-o " + Path("out") + " -w '%{http_code}' " + Url(origin.Port(), "/page?q=1"), &status);
    EXPECT_EQ(status, 0) << ReadWholeFile(Path("stderr"));
    EXPECT_EQ(code, "200");
    EXPECT_EQ(ReadWholeFile(Path("out")), "hello through the engine\n");
    ASSERT_EQ(origin.Heads().size(), 1u);
    const std::string head = origin.Heads()[0];
    EXPECT_EQ(head.rfind("GET /page?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                             "\r\nUser-Agent: curl/",
                         0),
              0u)
        << head;
    EXPECT_NE(head.find("\r\nAccept: */*\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Proxy-"), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.size() - 23), "\r\nConnection: close\r\n\r\n") << head;
}

TEST_F(CurlTest, TwoUrlsShareOneBrowserConnection)
{
    host.SetSystemLogSwitch(1);
    OriginServer origin(OriginServer::Respond(HttpResponse("same\n")));
    int status = -1;
    Curl("-o " + Path("a") + " " + Url(origin.Port(), "/a") + " -o " + Path("b") + " " + Url(origin.Port(), "/b"),
         &status);
    EXPECT_EQ(status, 0) << ReadWholeFile(Path("stderr"));
    EXPECT_EQ(ReadWholeFile(Path("a")), "same\n");
    EXPECT_EQ(ReadWholeFile(Path("b")), "same\n");
    EXPECT_EQ(origin.ConnectionCount(), 2);
    int starts = 0;
    // Each response's lines, its receive line last, come before the next request's.
    std::string order;
    for (const std::string& line : host.LineTexts()) {
        starts += line.find("Start Session.") != std::string::npos ? 1 : 0;
        if (line.find("→ GET") != std::string::npos) {
            order += line.find("/a HTTP") != std::string::npos ? "A" : "B";
        } else if (line.find("← HTTP/") != std::string::npos) {
            order += "s";
        } else if (line.find("← recv") != std::string::npos) {
            order += "r";
        }
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(order, "AsrBsr");
}

TEST_F(CurlTest, PostBodyReachesTheOrigin)
{
    const std::string body = PatternBytes(300000);
    {
        std::ofstream out(Path("body"), std::ios::binary);
        out << body;
    }
    std::string received;
    std::mutex mutex;
    OriginServer origin([&](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(10000));
        std::string got = connection.ReadExactly(body.size(), 15000);
        {
            std::lock_guard<std::mutex> lock(mutex);
            received = got;
        }
        connection.SendAll(HttpResponse("stored\n"));
        connection.Close();
    });
    int status = -1;
    Curl("-H 'Expect:' --data-binary @" + Path("body") + " -o " + Path("out") + " " + Url(origin.Port(), "/up"),
         &status);
    EXPECT_EQ(status, 0) << ReadWholeFile(Path("stderr"));
    EXPECT_EQ(ReadWholeFile(Path("out")), "stored\n");
    origin.Stop();
    EXPECT_TRUE(received == body);
    ASSERT_EQ(origin.Heads().size(), 1u);
    EXPECT_EQ(origin.Heads()[0].rfind("POST /up HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(origin.Heads()[0].find("\r\nContent-Length: 300000\r\n"), std::string::npos);
}

TEST_F(CurlTest, LargeDownloadIsByteExact)
{
    const std::string body = PatternBytes(10 * 1024 * 1024);
    OriginServer origin(OriginServer::Respond(HttpResponse(body)));
    int status = -1;
    Curl("-o " + Path("big") + " " + Url(origin.Port(), "/big"), &status);
    EXPECT_EQ(status, 0) << ReadWholeFile(Path("stderr"));
    const std::string got = ReadWholeFile(Path("big"));
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
}

}  // namespace
