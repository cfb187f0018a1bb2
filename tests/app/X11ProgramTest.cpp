// The program on a private X server with a real tray host, driven as a user
// drives it: the icon docks, curl loads a few pages through the proxy, a
// double click opens the log window with the coloured session lines, and
// Quit in the menu, confirmed in the box, ends the program with exit code 0.
#include "app/Settings.h"
#include "tests/proxy/TestNet.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/platform/gui/x11/X11Session.h"

namespace zorvan::x11test {
namespace {

constexpr std::uint32_t SessionRed = 0xFF0000;
constexpr std::uint32_t SessionGreen = 0x00C800;
constexpr std::uint32_t BannerBlue = 0x0000FF;

class X11Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
        std::string buffer = (std::filesystem::temp_directory_path() / "x11-program-XXXXXX").string();
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        folder = buffer;
        std::filesystem::create_directories(folder / "start");
        setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string DockedIcon(int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            for (const std::string& id : x.WindowsOfClass("ZorvanTrayIcon", false)) {
                if (!x.Parent(id).empty() && x.Parent(id) != "?" && x.Viewable(id)) {
                    return id;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }
    std::vector<std::string> AtCentre(const std::string& id, std::vector<std::string> then)
    {
        Geometry g;
        EXPECT_TRUE(x.WindowGeometry(id, &g));
        std::vector<std::string> args{"mousemove", std::to_string(g.x + g.width / 2),
                                      std::to_string(g.y + g.height / 2)};
        args.insert(args.end(), then.begin(), then.end());
        return args;
    }

    XSession x;
    std::filesystem::path folder;
};

TEST_F(X11Program, ATrayIconALogWindowOfColouredLinesAndQuitFromTheMenu)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("<html>a page</html>")));
    ASSERT_TRUE(x.StartTray());
    std::vector<std::string> env = x.Env();
    env.push_back("XDG_CONFIG_HOME=" + (folder / "config").string());
    env.push_back("ZORVAN_BACKEND=x11");
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(folder / "start");
    Child program({ZORVAN_PROGRAM}, env, true);
    std::filesystem::current_path(here);

    const std::string icon = DockedIcon(10000);
    ASSERT_FALSE(icon.empty()) << "the icon never docked";
    for (int i = 0; i < 3; ++i) {
        int status = 0;
        const std::string page =
            RunCommand("curl -s --max-time 10 -x 127.0.0.1:8080 http://127.0.0.1:" + std::to_string(origin.Port()) +
                           "/page" + std::to_string(i),
                       &status);
        EXPECT_EQ(page, "<html>a page</html>");
    }

    ASSERT_TRUE(x.Xdo(AtCentre(icon, {"click", "--repeat", "2", "--delay", "80", "1"})));
    const std::string window = x.FindWindow("Zorvan - Http Proxy Server for HTTP/1.1", 10000);
    ASSERT_FALSE(window.empty()) << "the log window did not open";
    ASSERT_TRUE(x.Xdo({"sleep", "0.8"}));
    Geometry g;
    ASSERT_TRUE(x.WindowGeometry(window, &g));
    Screenshot shot;
    ASSERT_TRUE(x.Shot(&shot, OutputPath("x11-log-window.png")));
    EXPECT_GT(shot.CountNear(g.x, g.y, g.width, g.height, BannerBlue, 60), 100) << "the banner";
    EXPECT_GT(shot.CountNear(g.x, g.y, g.width, g.height, SessionRed, 60), 50) << "session 1";
    EXPECT_GT(shot.CountNear(g.x, g.y, g.width, g.height, SessionGreen, 60), 50) << "session 2";

    // Up takes the last item, Quit; Return in the box is its OK.
    ASSERT_TRUE(x.Xdo(AtCentre(icon, {"sleep", "0.7", "click", "3"})));
    ASSERT_TRUE(x.Xdo({"sleep", "0.5", "key", "--delay", "60", "Up", "Return"}));
    ASSERT_TRUE(x.Xdo({"sleep", "0.8", "key", "Return"}));
    EXPECT_EQ(program.Wait(10000), 0);
    EXPECT_TRUE(x.WindowsOfClass("ZorvanTrayIcon", false).empty()) << "the icon went with the program";
    EXPECT_TRUE(program.LinesStartingWith("zorvan-proxy: no display").empty());

    TextString level;
    EXPECT_EQ(ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvPermitSizeValue, level), 1);
    EXPECT_STREQ(level.data, "-1");
}

}  // namespace
}  // namespace zorvan::x11test
