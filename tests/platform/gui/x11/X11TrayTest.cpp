// End to end with a real tray host (Debian's trayer) on a private Xvfb: the icon
// docks and shows its picture, clicks on it reach the program as the icon's
// callbacks, the tip shows on hover, a tray that starts later or restarts gets
// the icon, and without a tray a stand-in window stands for it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "X11Session.h"

namespace zorvan::x11test {
namespace {

constexpr std::uint32_t IconBrown = 0xB8652A;  // the body colour of icon 101
constexpr std::uint32_t TipBackground = 0xFFFFE1;
constexpr std::uint32_t StoppedRed = 0xE01818;  // the corners of icon 103

class X11Tray : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x.Ok()) << "Xvfb did not start"; }
    void StartProbe()
    {
        probe = x11test::StartProbe(x);
        ASSERT_TRUE(probe->WaitLine("ready", EndToEndMs));
    }
    // The icon's window once it is in the tray (its parent is not the root).
    std::string DockedIcon(int timeoutMs = EndToEndMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            for (const std::string& id : x.WindowsOfClass("ZorvanTrayIcon", false))
                if (!x.Parent(id).empty() && x.Parent(id) != "?" && x.Viewable(id))
                    return id;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }
    std::string StandIn(int timeoutMs = EndToEndMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            for (const std::string& id : x.WindowsOfClass("ZorvanTrayIcon"))
                if (x.Parent(id).empty())
                    return id;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "";
    }
    void ClickCentre(const std::string& id, std::vector<std::string> then)
    {
        Geometry g;
        ASSERT_TRUE(x.WindowGeometry(id, &g));
        std::vector<std::string> args{"mousemove", std::to_string(g.x + g.width / 2),
                                      std::to_string(g.y + g.height / 2)};
        args.insert(args.end(), then.begin(), then.end());
        ASSERT_TRUE(x.Xdo(args));
    }

    // A right click (the xdotool steps in `click`) posts 516 and 517 and opens
    // the program's menu, which Esc dismisses with 0.
    void RightClickOpensTheMenu(const std::string& id, std::vector<std::string> click)
    {
        ClickCentre(id, std::move(click));
        EXPECT_TRUE(probe->WaitLine("tray 516", EndToEndMs));
        EXPECT_TRUE(probe->WaitLine("tray 517", EndToEndMs));
        EXPECT_TRUE(probe->WaitLine("menu-open", EndToEndMs));
        ASSERT_TRUE(x.WaitGrabbed(EndToEndMs)) << "the menu never took the keyboard";
        ASSERT_TRUE(x.Xdo({"key", "Escape"}));
        EXPECT_TRUE(probe->WaitLine("menu 0", EndToEndMs));
    }

    XSession x;
    std::unique_ptr<Child> probe;
};

TEST_F(X11Tray, IconDocksAndShowsItsPicture)
{
    ASSERT_TRUE(x.StartTray());
    StartProbe();
    std::string icon = DockedIcon();
    ASSERT_FALSE(icon.empty()) << "the icon never docked";
    Geometry g;
    ASSERT_TRUE(x.WindowGeometry(icon, &g));
    EXPECT_GE(g.width, 16);  // the minimum size hint keeps the tray from making it 1 wide
    EXPECT_GE(g.height, 16);
    Screenshot shot;
    ASSERT_TRUE(x.Shot(&shot, OutputPath("x11-tray.png")));
    // The picture scaled to the tray's size: its brown body fills a good part of the square.
    EXPECT_GT(shot.CountNear(g.x, g.y, g.width, g.height, IconBrown, 40), g.width * g.height / 20);
    // Transparent parts show the tray behind the icon, not black.
    EXPECT_LT(shot.Count(g.x, g.y, g.width, g.height, 0x000000), g.width * g.height / 4);
}

TEST_F(X11Tray, ClicksOnTheIconArePostedAsItsCallbacks)
{
    ASSERT_TRUE(x.StartTray());
    StartProbe();
    std::string icon = DockedIcon();
    ASSERT_FALSE(icon.empty());
    ClickCentre(icon, {"click", "--repeat", "2", "--delay", "80", "1"});
    for (const char* line : {"tray 513", "tray 514", "tray 515", "tray 514"})
        EXPECT_TRUE(probe->WaitLine(line, EndToEndMs)) << line;
    RightClickOpensTheMenu(icon, {"sleep", "0.7", "click", "3"});
}

TEST_F(X11Tray, TipShowsOnHover)
{
    ASSERT_TRUE(x.StartTray());
    StartProbe();
    std::string icon = DockedIcon();
    ASSERT_FALSE(icon.empty());
    Geometry g;
    ASSERT_TRUE(x.WindowGeometry(icon, &g));
    ASSERT_TRUE(x.Xdo({"mousemove", std::to_string(g.x + g.width / 2), std::to_string(g.y + g.height / 2)}));
    // Below the icon (the tray is at the top of the screen), on the screen.
    Screenshot shot;
    EXPECT_TRUE(x.ShotWhen(
        &shot, [&](const Screenshot& s) { return s.Count(0, g.y + g.height, 1024, 80, TipBackground) > 200; },
        EndToEndMs, OutputPath("x11-tip.png")))
        << "no tip";
}

TEST_F(X11Tray, WithoutATrayAStandInStandsForTheIconUntilOneStarts)
{
    StartProbe();
    std::string standIn = StandIn();
    ASSERT_FALSE(standIn.empty()) << "no stand-in window";
    // Its mouse events are the icon's: a right click opens the program's menu.
    RightClickOpensTheMenu(standIn, {"click", "3"});
    // A tray that starts later gets the icon, and the stand-in goes.
    ASSERT_TRUE(x.StartTray());
    EXPECT_FALSE(DockedIcon().empty()) << "the icon never docked in the late tray";
    EXPECT_TRUE(x.WindowsOfClass("ZorvanTrayIcon").size() == 1);
}

TEST_F(X11Tray, ARestartedTrayGetsTheIconAgain)
{
    ASSERT_TRUE(x.StartTray());
    StartProbe();
    ASSERT_FALSE(DockedIcon().empty());
    x.StopTray();
    ASSERT_FALSE(StandIn().empty()) << "no stand-in while the tray is gone";
    ASSERT_TRUE(x.StartTray());
    std::string icon = DockedIcon();
    ASSERT_FALSE(icon.empty());
    ClickCentre(icon, {"click", "1"});
    EXPECT_TRUE(probe->WaitLine("tray 513", EndToEndMs));
}

TEST_F(X11Tray, ModifyRepaintsTheIconAndDeleteRemovesIt)
{
    ASSERT_TRUE(x.StartTray());
    StartProbe();
    std::string icon = DockedIcon();
    ASSERT_FALSE(icon.empty());
    Geometry g;
    ASSERT_TRUE(x.WindowGeometry(icon, &g));
    Screenshot before;
    ASSERT_TRUE(x.Shot(&before));
    EXPECT_EQ(before.CountNear(g.x, g.y, g.width, g.height, StoppedRed, 40), 0);
    std::string window = x.FindWindow("^Zorvan probe$", EndToEndMs);
    ASSERT_TRUE(x.Xdo({"mousemove", "--window", window, "50", "50"}));
    ASSERT_TRUE(x.Xdo({"windowfocus", "--sync", window, "key", "m"}));
    ASSERT_TRUE(probe->WaitLine("notify 1", EndToEndMs));
    Screenshot after;
    EXPECT_TRUE(x.ShotWhen(
        &after, [&](const Screenshot& s) { return s.CountNear(g.x, g.y, g.width, g.height, StoppedRed, 40) > 3; },
        EndToEndMs, OutputPath("x11-tray-modified.png")))
        << "the new picture never showed";
    std::string name;
    ASSERT_TRUE(x.Xdo({"getwindowname", icon}, &name));
    EXPECT_EQ(name, "Zorvan 停止中\n");
    ASSERT_TRUE(x.Xdo({"key", "d"}));
    ASSERT_TRUE(probe->WaitLine("notify 1", EndToEndMs));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EndToEndMs);
    while (!x.WindowsOfClass("ZorvanTrayIcon", false).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(x.WindowsOfClass("ZorvanTrayIcon", false).empty()) << "the icon stayed";
}

}  // namespace
}  // namespace zorvan::x11test
