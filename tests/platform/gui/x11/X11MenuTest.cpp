// End to end: the popup menu the program opens on a right click of its tray
// icon, as a user drives it with the pointer and the keyboard.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "X11Session.h"

namespace zorvan::x11test {
namespace {

// The probe's menu: "ログを開く" 1001, separator, "速度" > ("低速" 2001 checked,
// "高速" 2002), "無効な項目" 1002 grayed, "終了" 1003. Items are 20 high, the
// separator 8, inside a border of 3.
constexpr int ItemCentre[] = {13, -1, 41, 61, 81};
constexpr std::uint32_t Face = 0xECE9D8, Highlight = 0x316AC5;

class X11Menu : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
        ASSERT_TRUE(x.StartTray());
        probe = StartProbe(x);
        ASSERT_TRUE(probe->WaitLine("ready", EndToEndMs));
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EndToEndMs);
        while (icon.empty() && std::chrono::steady_clock::now() < end) {
            for (const std::string& id : x.WindowsOfClass("ZorvanTrayIcon"))
                if (!x.Parent(id).empty())
                    icon = id;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_FALSE(icon.empty()) << "the icon never docked";
        ASSERT_TRUE(x.WindowGeometry(icon, &iconAt));
    }
    // Right click on the icon; the menu's first level.
    Geometry Open()
    {
        Geometry g;
        std::string line;
        EXPECT_TRUE(x.Xdo({"mousemove", std::to_string(iconAt.x + iconAt.width / 2),
                           std::to_string(iconAt.y + iconAt.height / 2), "click", "3"}));
        EXPECT_TRUE(probe->WaitLine("menu-open", EndToEndMs, &line));
        std::sscanf(line.c_str(), "menu-open %d %d", &pointerX, &pointerY);
        std::vector<std::string> menus = Menus(1);
        EXPECT_EQ(menus.size(), 1u);
        if (!menus.empty()) {
            EXPECT_TRUE(x.WindowGeometry(menus[0], &g));
        }
        EXPECT_TRUE(x.WaitGrabbed(EndToEndMs)) << "the menu never took the pointer and the keyboard";
        return g;
    }
    // The menu windows once there are count of them.
    std::vector<std::string> Menus(size_t count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(EndToEndMs);
        std::vector<std::string> found;
        while (std::chrono::steady_clock::now() < end) {
            found = x.WindowsOfClass("ZorvanMenu");
            if (found.size() == count)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return found;
    }
    void MoveTo(const Geometry& g, int item, int dx = 40)
    {
        ASSERT_TRUE(x.Xdo({"mousemove", std::to_string(g.x + dx), std::to_string(g.y + ItemCentre[item])}));
    }

    XSession x;
    std::unique_ptr<Child> probe;
    std::string icon;
    Geometry iconAt;
    int pointerX = 0, pointerY = 0;
};

TEST_F(X11Menu, OpensAtThePointerOnScreenWithSubmenuAndCheckMark)
{
    Geometry g = Open();
    ASSERT_GT(g.width, 0);
    // At the pointer; the icon is at the right edge, so the menu opens to its left.
    EXPECT_EQ(g.y, pointerY);
    EXPECT_EQ(g.x + g.width, pointerX);
    EXPECT_GE(g.x, 0);
    EXPECT_EQ(g.height, 3 + 20 + 8 + 20 + 20 + 20 + 3);
    MoveTo(g, 2);  // "速度" opens its submenu
    std::vector<std::string> menus = Menus(2);
    ASSERT_EQ(menus.size(), 2u);
    Geometry sub;
    for (const auto& id : menus) {
        Geometry m;
        ASSERT_TRUE(x.WindowGeometry(id, &m));
        if (m.x != g.x)
            sub = m;
    }
    // Beside the item, on screen (to the left here, as there is no room on the right).
    EXPECT_EQ(sub.y, g.y + 31 - 3);
    EXPECT_LE(sub.x + sub.width, g.x + 3);
    Screenshot shot;
    ASSERT_TRUE(x.Shot(&shot, OutputPath("x11-menu.png")));
    EXPECT_GT(shot.Count(g.x, g.y, g.width, g.height, Face), g.width * g.height / 2);
    // The hovered item is highlighted; the submenu's first item carries a check mark.
    EXPECT_GT(shot.Count(g.x, g.y + 31, g.width, 20, Highlight), g.width * 10);
    EXPECT_GT(shot.Count(sub.x + 6, sub.y + 3, 14, 20, 0x000000), 8);
    EXPECT_EQ(shot.Count(sub.x + 6, sub.y + 23, 14, 20, 0x000000), 0);
    // Timers of the thread keep running while the menu is up.
    EXPECT_TRUE(probe->WaitLine("tick", EndToEndMs));
    // Clicking "高速" returns its id.
    ASSERT_TRUE(x.Xdo({"mousemove", std::to_string(sub.x + 30), std::to_string(sub.y + 33), "click", "1"}));
    EXPECT_TRUE(probe->WaitLine("menu 2002", EndToEndMs));
    EXPECT_TRUE(Menus(0).empty());
}

TEST_F(X11Menu, ClickingAnItemReturnsItsIdAndGrayedItemsDoNothing)
{
    Geometry g = Open();
    MoveTo(g, 3);
    ASSERT_TRUE(x.Xdo({"click", "1"}));  // grayed: the menu stays
    MoveTo(g, 0);
    ASSERT_TRUE(x.Xdo({"click", "1"}));
    EXPECT_TRUE(probe->WaitLine("menu 1001", EndToEndMs));
}

TEST_F(X11Menu, ClickOutsideOrEscapeDismisses)
{
    Open();
    ASSERT_TRUE(x.Xdo({"mousemove", "200", "500", "click", "1"}));
    EXPECT_TRUE(probe->WaitLine("menu 0", EndToEndMs));
    EXPECT_TRUE(Menus(0).empty());
    Open();
    ASSERT_TRUE(x.Xdo({"key", "Escape"}));
    EXPECT_TRUE(probe->WaitLine("menu 0", EndToEndMs));
}

TEST_F(X11Menu, KeyboardNavigationAsOnWindows)
{
    struct Case {
        std::vector<std::string> keys;
        std::string result;
    };
    const std::vector<Case> cases = {
        // Nothing is highlighted at first: Down takes the first item, Enter chooses it.
        {{"Down", "Return"}, "menu 1001"},
        // Up takes the last item.
        {{"Up", "Return"}, "menu 1003"},
        // Down skips the separator; Right opens the submenu at its first item.
        {{"Down", "Down", "Right", "Down", "Return"}, "menu 2002"},
        // Enter on a submenu item opens it too; Down wraps.
        {{"Down", "Down", "Return", "Down", "Down", "Return"}, "menu 2001"},
        // Left and Esc close only the submenu; Esc on the top menu dismisses.
        {{"Down", "Down", "Right", "Left", "Right", "Escape", "Escape"}, "menu 0"},
        // Up wraps from the first item to the last.
        {{"Down", "Up", "Return"}, "menu 1003"},
    };
    for (const Case& c : cases) {
        Open();
        std::vector<std::string> args{"key", "--delay", "30"};
        args.insert(args.end(), c.keys.begin(), c.keys.end());
        ASSERT_TRUE(x.Xdo(args));
        EXPECT_TRUE(probe->WaitLine(c.result, EndToEndMs)) << c.keys.size() << " keys, wanted " << c.result;
        ASSERT_TRUE(x.Xdo({"sleep", "0.6"}));  // apart from the next right click: no double click
    }
}

}  // namespace
}  // namespace zorvan::x11test
