// How a Win32 menu becomes a dbusmenu layout: labels as the program gives them
// (no mnemonic from a '_'), and which check marks are check boxes and which a
// choice of one, as a host then draws them.
#include <gtest/gtest.h>

#include "platform/gui/sni/MenuExport.h"

namespace {

using win32::gui::MenuItemView;
using win32::gui::sni::BuildLayout;
using win32::gui::sni::DbusMenuLabel;
using win32::gui::sni::MenuNode;
using win32::gui::sni::Toggle;
using win32::gui::sni::ToggleMemory;

constexpr win32::UINT Checked = 0x0008, Grayed = 0x0003, Separator = 0x0800;

MenuItemView Item(win32::UINT id, const char* text, win32::UINT state = 0)
{
    MenuItemView v;
    v.id = id;
    v.text = text;
    v.state = state;
    return v;
}

MenuItemView Line()
{
    MenuItemView v;
    v.type = Separator;
    return v;
}

TEST(MenuLayout, LabelsKeepTheirText)
{
    struct Case {
        const char* text;
        const char* label;
    } cases[] = {
        {"Save Log", "Save Log"}, {"Save_Log_", "Save__Log__"},  // no underscore becomes a mnemonic
        {"&Quit", "_Quit"},  // the Win32 mnemonic becomes the host's
        {"A && B", "A & B"},      {"Open\tCtrl+O", "Open"},     {"速度_低", "速度__低"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DbusMenuLabel(c.text), c.label) << c.text;
}

TEST(MenuLayout, OneCheckInASubmenuIsAChoiceChecksInAGroupAreBoxes)
{
    ToggleMemory memory;
    MenuItemView rates = Item(0, "Rate");
    rates.submenu = {Item(1000, "Full"), Line(), Item(1001, "Slow", Checked), Item(1002, "Fast")};
    std::vector<MenuItemView> menu{rates,
                                   Line(),
                                   Item(1, "Show"),
                                   Line(),
                                   Item(3, "Normal", Checked),
                                   Item(4, "System"),
                                   Line(),
                                   Item(5, "Off", Grayed)};
    MenuNode root = BuildLayout(menu, memory);
    ASSERT_EQ(root.children.size(), 8u);
    const MenuNode& sub = root.children[0];
    EXPECT_TRUE(sub.submenu);
    EXPECT_GE(sub.id, 0x40000000);
    for (size_t i : {0u, 2u, 3u})
        EXPECT_EQ(sub.children[i].toggle, Toggle::Radio) << i;
    EXPECT_TRUE(sub.children[2].checked);
    EXPECT_EQ(root.children[2].toggle, Toggle::Plain);  // "Show": its group has no check
    EXPECT_EQ(root.children[4].toggle, Toggle::Check);
    EXPECT_EQ(root.children[5].toggle, Toggle::Check);  // unchecked, but in the group
    EXPECT_FALSE(root.children[5].checked);
    EXPECT_FALSE(root.children[7].enabled);
    EXPECT_EQ(root.children[7].id, 5);

    // Both switched off: they stay check boxes, now empty.
    menu[4].state = 0;
    root = BuildLayout(menu, memory);
    EXPECT_EQ(root.children[4].toggle, Toggle::Check);
    EXPECT_EQ(root.children[5].toggle, Toggle::Check);
    EXPECT_FALSE(root.children[4].checked);
}

TEST(MenuLayout, RepeatedCommandIdsGetIdsOfTheirOwn)
{
    ToggleMemory memory;
    MenuNode root = BuildLayout({Item(7, "A"), Item(7, "B"), Item(0, "C")}, memory);
    ASSERT_EQ(root.children.size(), 3u);
    EXPECT_EQ(root.children[0].id, 7);
    EXPECT_NE(root.children[1].id, 7);
    EXPECT_EQ(root.children[1].command, 7u);  // a click on it still chooses 7
    EXPECT_NE(root.children[2].id, 0);  // 0 is the root's
}

}  // namespace
