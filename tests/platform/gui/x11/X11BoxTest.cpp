// End to end: the program's message box on a real X server — where it lands,
// what it shows, what it tells the window manager, and how Enter, Esc, Tab,
// clicks and the close button answer it, while the thread's timers go on and
// its other windows take no input.
#include <gtest/gtest.h>
#include <unistd.h>

#include "X11Session.h"

namespace zorvan::x11test {
namespace {

constexpr std::uint32_t Face = 0xECE9D8, QuestionBlue = 0x3070C0;

class X11Box : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
        probe = StartProbe(x, {"notrayicon"});
        ASSERT_TRUE(probe->WaitLine("ready", EndToEndMs));
        window = x.FindWindow("^Zorvan probe$", EndToEndMs);
        ASSERT_FALSE(window.empty());
        ASSERT_TRUE(x.WindowGeometry(window, &owner));
    }
    // F2 in the program's window opens the box; its window.
    std::string Open()
    {
        EXPECT_TRUE(x.Xdo({"mousemove", "--window", window, "50", "50"}));
        EXPECT_TRUE(x.Xdo({"windowfocus", "--sync", window, "key", "F2"}));
        EXPECT_TRUE(probe->WaitLine("keydown 113", EndToEndMs));
        std::string box = x.FindWindow("^Zorvan 確認$", EndToEndMs);
        EXPECT_FALSE(box.empty()) << "no box";
        EXPECT_TRUE(x.WaitFocus(box, EndToEndMs)) << "the box never took the keyboard";
        return box;
    }

    XSession x;
    std::unique_ptr<Child> probe;
    std::string window;
    Geometry owner;
};

TEST_F(X11Box, ShowsTextIconAndButtonsCentredOnItsOwner)
{
    std::string box = Open();
    ASSERT_FALSE(box.empty());
    Geometry g;
    ASSERT_TRUE(x.WindowGeometry(box, &g));
    EXPECT_NEAR(g.x + g.width / 2, owner.x + owner.width / 2, 2);
    EXPECT_NEAR(g.y + g.height / 2, owner.y + owner.height / 2, 2);
    EXPECT_LE(g.width, 380 + 3 * 12 + 32 + 2);  // the text wraps instead of making the box wide
    Screenshot shot;
    ASSERT_TRUE(x.Shot(&shot, OutputPath("x11-box.png")));
    EXPECT_GT(shot.Count(g.x, g.y, g.width, g.height, Face), g.width * g.height / 2);
    EXPECT_GT(shot.Count(g.x + 12, g.y + 12, 32, 32, QuestionBlue), 300);  // the question icon
    EXPECT_GT(shot.CountNear(g.x + 56, g.y + 12, g.width - 68, 40, 0x000000, 60), 100);  // text
    ASSERT_TRUE(x.Xdo({"key", "Return"}));
}

TEST_F(X11Box, TellsTheWindowManagerItIsAModalDialogOfItsOwnerThatCannotBeResized)
{
    std::string box = Open();
    ASSERT_FALSE(box.empty());
    EXPECT_EQ(x.Property(box, "_NET_WM_WINDOW_TYPE"), "_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DIALOG");
    EXPECT_EQ(x.Property(box, "_NET_WM_STATE"), "_NET_WM_STATE(ATOM) = _NET_WM_STATE_MODAL");
    // Transient for the probe's window, as xprop names it in hexadecimal.
    char ownerId[32];
    std::snprintf(ownerId, sizeof ownerId, "0x%lx", std::stoul(window));
    EXPECT_EQ(x.Property(box, "WM_TRANSIENT_FOR"), std::string("WM_TRANSIENT_FOR(WINDOW): window id # ") + ownerId);
    // Move and close only (functions 0x24); border, title and window menu (0x1a): no sizing, no minimise or maximise.
    EXPECT_EQ(x.Property(box, "_MOTIF_WM_HINTS"), "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x24, 0x1a, 0x0, 0x0");
    Geometry g;
    ASSERT_TRUE(x.WindowGeometry(box, &g));
    const std::string size = std::to_string(g.width) + " by " + std::to_string(g.height);
    const std::string hints = x.Property(box, "WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("program specified minimum size: " + size), std::string::npos) << hints;
    EXPECT_NE(hints.find("program specified maximum size: " + size), std::string::npos) << hints;

    // Whose it is: the machine, the process and the group, the same for the box and its owner.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string leader = x.Property(window, "WM_CLIENT_LEADER");
    ASSERT_FALSE(leader.empty());
    const std::string group = leader.substr(leader.find('#') + 2);
    for (const std::string& id : {box, window}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(x.Property(id, "WM_CLIENT_MACHINE"), std::string("WM_CLIENT_MACHINE(STRING) = \"") + host + "\"");
        EXPECT_EQ(x.Property(id, "_NET_WM_PID"), "_NET_WM_PID(CARDINAL) = " + std::to_string(probe->pid()));
        EXPECT_EQ(x.Property(id, "WM_CLIENT_LEADER"), leader);
        EXPECT_NE(x.Property(id, "WM_HINTS").find("window id # of group leader: " + group), std::string::npos);
    }
    EXPECT_EQ(x.Property(window, "WM_CLASS"), "WM_CLASS(STRING) = \"x11_probe\", \"X11_probe\"");
    ASSERT_TRUE(x.Xdo({"key", "Return"}));
}

TEST_F(X11Box, KeysAndClicksAnswerIt)
{
    struct Case {
        std::vector<std::string> keys;  // empty: click the second button
        std::string answer;
    };
    const std::vector<Case> cases = {
        {{"Return"}, "box 1"},  // the default button, OK
        {{"Escape"}, "box 2"},  // Cancel
        {{"Tab", "Return"}, "box 2"},  // Tab moves to Cancel
        {{"Tab", "Tab", "Return"}, "box 1"},
        {{}, "box 2"},
    };
    for (const Case& c : cases) {
        std::string box = Open();
        ASSERT_FALSE(box.empty());
        if (c.keys.empty()) {
            Geometry g;
            ASSERT_TRUE(x.WindowGeometry(box, &g));
            // The buttons are centred at the bottom: OK, then Cancel to its right.
            ASSERT_TRUE(x.Xdo({"mousemove", std::to_string(g.x + g.width / 2 + 4 + 37),
                               std::to_string(g.y + g.height - 23), "click", "1"}));
        } else {
            std::vector<std::string> args{"key", "--delay", "30"};
            args.insert(args.end(), c.keys.begin(), c.keys.end());
            ASSERT_TRUE(x.Xdo(args));
        }
        EXPECT_TRUE(probe->WaitLine(c.answer, EndToEndMs)) << "wanted " << c.answer;
    }
}

TEST_F(X11Box, TaskModalWhileTimersRun)
{
    std::string box = Open();
    ASSERT_FALSE(box.empty());
    EXPECT_TRUE(probe->WaitLine("tick", EndToEndMs));
    // A click in the owner does not reach it while the box is up.
    ASSERT_TRUE(x.Xdo({"mousemove", "--window", window, "30", "200", "click", "1"}));
    ASSERT_TRUE(x.Close(box));  // the box's close button: Cancel
    EXPECT_TRUE(probe->WaitLine("box 2", EndToEndMs));
    for (const std::string& line : probe->Seen())
        EXPECT_NE(line, "lbuttondown 30 200");
    ASSERT_TRUE(x.Xdo({"mousemove", "--window", window, "30", "200", "click", "1"}));
    EXPECT_TRUE(probe->WaitLine("lbuttondown 30 200", EndToEndMs));
}

}  // namespace
}  // namespace zorvan::x11test
