// What the log window shows: the banner, session lines in their session's
// colour with the statistics line rewritten in place, masked credentials,
// and the saved log file in the main directory.
#include <fstream>

#include "proxy/SessionLog.h"
#include "tests/app/AppFixture.h"
#include "tests/proxy/TestNet.h"
#include "tests/support/Deadline.h"

namespace {

constexpr const char* SessionFace = "ＭＳ Ｐゴシック";

std::string Request(unsigned short originPort, const std::string& path = "/", const std::string& extra = "")
{
    const std::string host = "127.0.0.1:" + std::to_string(originPort);
    return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// Through the proxy as a browser: the whole answer.
std::string Fetch(unsigned short originPort, const std::string& path = "/", const std::string& extra = "")
{
    TestSocket browser;
    if (!browser.Connect(8080) || !browser.SendAll(Request(originPort, path, extra))) {
        return std::string();
    }
    return browser.ReadUntilClose(EndToEndMs);
}

std::vector<std::filesystem::path> SavedLogs(const std::filesystem::path& directory)
{
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().filename().string().rfind("Zorvan Teskel's console log - ", 0) == 0) {
            found.push_back(entry.path());
        }
    }
    return found;
}

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(AppTest, TheBannerIsWrittenInStyleOne)
{
    ASSERT_EQ(Start(), 1);
    const std::vector<LineView> lines = Lines();
    ASSERT_GE(lines.size(), 6u);
    // The last six lines of the fresh console are the banner and the start line.
    const std::size_t first = lines.size() - 6;
    EXPECT_EQ(lines[first].text, "Zorvan's Log Window    Ver 1.10");
    EXPECT_NE(lines[first + 1].text.find("Zorvan Teskel"), std::string::npos);
    EXPECT_NE(lines[first + 2].text.find("Zorvan Teskel"), std::string::npos);
    EXPECT_EQ(lines[first + 3].text, " ");
    EXPECT_EQ(lines[first + 4].text, "Http Proxy Server listens on 127.0.0.1:8080 and [::1]:8080");
    EXPECT_EQ(lines[first + 5].text, " ");
    for (std::size_t i = first; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].face, SessionFace);
        EXPECT_EQ(lines[i].height, 22);
        EXPECT_EQ(lines[i].colour, win32::RGB(0, 0, 255));
    }
    win32::test::TrayIconState tray;
    ASSERT_TRUE(win32::test::TrayIcon(&tray));
    EXPECT_EQ(tray.tip, "Zorvan - Http Proxy Server for HTTP/1.1");
    EXPECT_EQ(tray.iconResource, 101);
    EXPECT_EQ(tray.callbackMessage, 1025u);
    EXPECT_EQ(tray.hwnd, app->Log->Handle());
    char caption[128] = {};
    win32::GetWindowTextA(app->Log->Handle(), caption, sizeof caption);
    EXPECT_STREQ(caption, "Zorvan - Http Proxy Server for HTTP/1.1");
}

TEST_F(AppTest, SessionLinesInTheirColoursWithTheStatisticsRewrittenInPlace)
{
    const std::string body(3000, 'z');
    OriginServer origin(OriginServer::Respond(HttpResponse(body)));
    ASSERT_EQ(Start(), 1);
    ASSERT_NE(Fetch(origin.Port(), "/first").find(body), std::string::npos);
    ASSERT_NE(Fetch(origin.Port(), "/second").find(body), std::string::npos);
    ASSERT_TRUE(WaitForLine("<2> ← recv", EndToEndMs));

    for (unsigned number : {1u, 2u}) {
        const std::string prefix = std::string("<").append(std::to_string(number)) + ">";
        const std::vector<LineView> lines = LinesStartingWith(prefix);
        ASSERT_EQ(lines.size(), 3u) << "request, status and one statistics line";
        EXPECT_EQ(lines[0].text,
                  prefix + " → GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                      (number == 1 ? "/first" : "/second") + " HTTP/1.1");
        EXPECT_EQ(lines[1].text, prefix + " ← HTTP/1.1 200 OK");
        const std::string head = prefix + " ← recv    3000 /    3000 Byte (";
        const std::string tail = " Byte/sec :  100 % ).";
        EXPECT_EQ(lines[2].text.rfind(head, 0), 0u) << lines[2].text;
        EXPECT_TRUE(lines[2].text.ends_with(tail)) << lines[2].text;
        for (const LineView& line : lines) {
            EXPECT_EQ(line.colour, SessionColour(number));
            EXPECT_EQ(line.face, SessionFace);
            EXPECT_EQ(line.height, 16);
        }
    }
    EXPECT_EQ(SessionColour(1), win32::RGB(255, 0, 0));
    EXPECT_EQ(SessionColour(2), win32::RGB(0, 200, 0));

    // The window shows them: red and green text on white, saved as a PNG to look at.
    ChooseFromMenu(LogWindow::ShowLogWindowId);
    win32::test::PumpMessages(100);
    const win32::test::Image image = win32::test::CaptureClient(app->Log->Handle());
    ASSERT_FALSE(image.Empty());
    bool red = false;
    bool green = false;
    for (const win32::DWORD pixel : image.pixels) {
        red = red || pixel == win32::test::Pixel(win32::RGB(255, 0, 0));
        green = green || pixel == win32::test::Pixel(win32::RGB(0, 200, 0));
    }
    EXPECT_TRUE(red);
    EXPECT_TRUE(green);
    win32::test::WriteClientPng(app->Log->Handle(), ZORVAN_TEST_OUTPUT_DIR "/log-window.png");
}

TEST_F(AppTest, CredentialsAreMaskedInTheLogAndTheSavedFileButForwardedUnchanged)
{
    OriginServer origin([](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(EndToEndMs));
        connection.SendAll(HttpResponse("ok"));
    });
    ASSERT_EQ(Start(), 1);
    ChooseFromMenu(LogWindow::SystemLogId);
    ASSERT_NE(Fetch(origin.Port(), "/", "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n").find("ok"), std::string::npos);
    ASSERT_TRUE(origin.WaitForHeads(1, EndToEndMs));
    EXPECT_NE(origin.Heads()[0].find("\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
    ASSERT_TRUE(WaitForLine("<1> → End Session.", EndToEndMs));

    const std::vector<LineView> masked = LinesStartingWith("<1> → Authorization:");
    ASSERT_EQ(masked.size(), 1u);
    EXPECT_EQ(masked[0].text, "<1> → Authorization: Basic ********");

    ChooseFromMenu(LogWindow::SaveLogId);
    const std::vector<std::filesystem::path> saved = SavedLogs(startDirectory);
    ASSERT_EQ(saved.size(), 1u);
    const std::string text = ReadAll(saved[0]);
    EXPECT_NE(text.find("<1> → Authorization: Basic ********\r\n"), std::string::npos);
    EXPECT_EQ(text.find("dXNlcjpzZWNyZXQ="), std::string::npos);
}

TEST_F(AppTest, EscapeSequencesFromTheNetworkAreShownEscapedInTheWindowAndTheSavedFile)
{
    OriginServer origin(OriginServer::Respond("HTTP/1.1 200 \x1b]0;TITLE\x07\x1b[2J\r\n"
                                              "X-Note: \xc2\x9b"
                                              "31mred\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_EQ(Start(), 1);
    ChooseFromMenu(LogWindow::SystemLogId);
    ASSERT_NE(Fetch(origin.Port()).find("ok"), std::string::npos);
    ASSERT_TRUE(WaitForLine("<1> → End Session.", EndToEndMs));
    const std::string status = "<1> ← HTTP/1.1 200 \\x1b]0;TITLE\\x07\\x1b[2J";
    const std::string header = "<1> ← X-Note: \\xc2\\x9b31mred";
    EXPECT_EQ(LinesStartingWith(status).size(), 1u);
    EXPECT_EQ(LinesStartingWith(header).size(), 1u);
    ChooseFromMenu(LogWindow::SaveLogId);
    const std::vector<std::filesystem::path> saved = SavedLogs(startDirectory);
    ASSERT_EQ(saved.size(), 1u);
    const std::string text = ReadAll(saved[0]);
    EXPECT_NE(text.find(status + "\r\n"), std::string::npos);
    EXPECT_NE(text.find(header + "\r\n"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(AppTest, SaveLogWritesTheFileInTheMainDirectory)
{
    const std::filesystem::path main = folder / "main";
    std::filesystem::create_directories(main);
    Store("MainDirectory", main.c_str());
    OriginServer origin(OriginServer::Respond(HttpResponse("page")));
    ASSERT_EQ(Start("from a launcher"), 1);
    ASSERT_NE(Fetch(origin.Port()).find("page"), std::string::npos);
    ASSERT_TRUE(WaitForLine("<1> ← recv", EndToEndMs));

    ChooseFromMenu(LogWindow::SaveLogId);
    const std::vector<std::filesystem::path> saved = SavedLogs(main);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(SavedLogs(startDirectory).empty());
    const std::string text = ReadAll(saved[0]);
    EXPECT_NE(text.find("Zorvan's Log Window    Ver 1.10\r\n"), std::string::npos);
    EXPECT_NE(text.find("<1> → GET http://127.0.0.1:"), std::string::npos);
    EXPECT_NE(text.find("<1> ← recv       4 /       4 Byte"), std::string::npos);
    EXPECT_EQ(LinesStartingWith(saved[0].string() + " : Save text success.").size(), 1u);
}

}  // namespace
