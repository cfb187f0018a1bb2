// Popup menus: the items appended, who owns a submenu, and tracking at the cursor.
#include <string>
#include <vector>

#include "tests/window/WindowTestSupport.h"
#include "window/Menu.h"
#include "window/Window.h"

namespace {

class MenuTest : public HeadlessTest {
protected:
    void TearDown() override
    {
        if (owner.Handle() != nullptr)
            win32::DestroyWindow(owner.Handle());
        HeadlessTest::TearDown();
    }
    Window owner;
};

win32::MENUITEMINFOA ItemAt(win32::HMENU menu, int position)
{
    win32::MENUITEMINFOA item{};
    item.cbSize = sizeof(item);
    item.fMask = win32::MIIM_STATE | win32::MIIM_ID | win32::MIIM_TYPE | win32::MIIM_SUBMENU;
    EXPECT_TRUE(win32::GetMenuItemInfoA(menu, static_cast<win32::UINT>(position), win32::TRUE, &item));
    return item;
}

TEST_F(MenuTest, AppendItemCombinesTheStateFlags)
{
    struct Case {
        int checked, isDefault, grayed, highlighted;
        win32::UINT state;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0}, {1, 0, 0, 0, 8},   {0, 1, 0, 0, 4096},
        {0, 0, 1, 0, 3}, {0, 0, 0, 1, 128}, {5, 1, 1, 1, 8 | 4096 | 3 | 128},
    };
    PopupMenu menu;
    ASSERT_EQ(menu.Create(), 1);
    int position = 0;
    for (const Case& c : cases) {
        EXPECT_NE(menu.AppendItem("item", 100 + position, c.checked, c.isDefault, c.grayed, c.highlighted), 0);
        win32::MENUITEMINFOA item = ItemAt(menu.Handle(), position);
        EXPECT_EQ(item.fState, c.state) << "case " << position;
        EXPECT_EQ(item.wID, static_cast<win32::UINT>(100 + position));
        EXPECT_EQ(item.fType, win32::MFT_STRING);
        ++position;
    }
    EXPECT_NE(menu.AppendSeparator(), 0);
    EXPECT_EQ(win32::GetMenuItemCount(menu.Handle()), position + 1);
    EXPECT_EQ(ItemAt(menu.Handle(), position).fType & win32::MFT_SEPARATOR, win32::MFT_SEPARATOR);
}

TEST_F(MenuTest, AttachedSubmenuBelongsToTheMainMenu)
{
    win32::HMENU sub = nullptr;
    win32::HMENU main = nullptr;
    {
        PopupMenu mainMenu;
        PopupMenu rates;
        ASSERT_EQ(mainMenu.Create(), 1);
        ASSERT_EQ(rates.Create(), 1);
        rates.AppendItem("Full Power", 1000, 1, 0, 0, 0);
        sub = rates.Handle();
        main = mainMenu.Handle();
        EXPECT_NE(mainMenu.AppendSubMenu("Recv Performance", rates), 0);
        EXPECT_EQ(rates.Handle(), nullptr);
        EXPECT_EQ(ItemAt(main, 0).hSubMenu, sub);
    }
    EXPECT_FALSE(win32::IsMenu(main));
    EXPECT_FALSE(win32::IsMenu(sub));
}

TEST_F(MenuTest, CreateReplacesTheMenuHeld)
{
    PopupMenu menu;
    ASSERT_EQ(menu.Create(), 1);
    win32::HMENU first = menu.Handle();
    ASSERT_EQ(menu.Create(), 1);
    EXPECT_NE(menu.Handle(), first);
    EXPECT_FALSE(win32::IsMenu(first));
    menu.Destroy();
    EXPECT_EQ(menu.Handle(), nullptr);
}

TEST_F(MenuTest, TrackAtCursorReturnsTheChoiceOrZero)
{
    ASSERT_EQ(owner.Create(nullptr), 1);
    PopupMenu menu;
    ASSERT_EQ(menu.Create(), 1);
    menu.AppendItem("Show Log Window", 1, 0, 0, 0, 0);
    menu.AppendItem("Quit", 20000, 0, 0, 0, 0);
    win32::SetCursorPos(120, 340);

    win32::test::ScriptMenuChoice(20000);
    EXPECT_EQ(menu.TrackAtCursor(owner.Handle()), 20000);
    win32::test::ScriptMenuDismiss();
    EXPECT_EQ(menu.TrackAtCursor(owner.Handle()), 0);

    std::vector<win32::test::MenuRecord> shown = win32::test::MenusShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].x, 120);
    EXPECT_EQ(shown[0].y, 340);
    EXPECT_EQ(shown[0].flags, 0x102u);
    EXPECT_EQ(shown[0].owner, owner.Handle());
    ASSERT_EQ(shown[0].items.size(), 2u);
    EXPECT_EQ(shown[0].items[1].text, "Quit");
    EXPECT_EQ(win32::GetForegroundWindow(), owner.Handle());
}

}  // namespace
