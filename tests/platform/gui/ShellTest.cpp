// Popup menus, message boxes, the tray icon and the program's icons, driven
// through the headless test interface.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/gui/HeadlessDriver.h"
#include "tests/platform/gui/TestWindow.h"
#include "tests/support/Deadline.h"

using namespace win32;
using guitest::TestWindow;
namespace t = win32::test;

namespace {

class Shell : public ::testing::Test {
protected:
    void SetUp() override { t::Reset(); }
    void TearDown() override { t::Reset(); }
};

BOOL AddItem(HMENU menu, const char* text, UINT id, UINT state = 0)
{
    MENUITEMINFOA mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_STATE | MIIM_ID | MIIM_TYPE | MIIM_DATA;
    mii.fType = MFT_STRING;
    mii.fState = state;
    mii.wID = id;
    mii.dwTypeData = const_cast<LPSTR>(text);
    mii.cch = static_cast<UINT>(std::strlen(text));
    return InsertMenuItemA(menu, static_cast<UINT>(GetMenuItemCount(menu)), TRUE, &mii);
}

BOOL AddSeparator(HMENU menu)
{
    MENUITEMINFOA mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_TYPE;
    mii.fType = MFT_SEPARATOR;
    return InsertMenuItemA(menu, static_cast<UINT>(GetMenuItemCount(menu)), TRUE, &mii);
}

BOOL AddSubMenu(HMENU menu, const char* text, HMENU sub)
{
    MENUITEMINFOA mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_SUBMENU | MIIM_TYPE | MIIM_DATA;
    mii.fType = MFT_STRING;
    mii.hSubMenu = sub;
    mii.dwTypeData = const_cast<LPSTR>(text);
    return InsertMenuItemA(menu, static_cast<UINT>(GetMenuItemCount(menu)), TRUE, &mii);
}

// A menu like the tray menu: a rate submenu, a checked item, a grayed one.
struct SampleMenu {
    SampleMenu()
    {
        main = CreatePopupMenu();
        rates = CreatePopupMenu();
        AddItem(rates, "Full Power", 1000, MFS_CHECKED);
        AddSeparator(rates);
        AddItem(rates, "2.50 Kbps ( 0.25 KByte/Sec )", 1001);
        AddSubMenu(main, "Recv Performance", rates);
        AddSeparator(main);
        AddItem(main, "Show Log Window", 1, MFS_DEFAULT);
        AddItem(main, "Output Normal Log", 3, MFS_CHECKED);
        AddItem(main, "Grayed", 9, MFS_GRAYED);
        AddItem(main, "Quit", 20000);
    }
    ~SampleMenu() { DestroyMenu(main); }
    HMENU main, rates;
};

UINT Track(HMENU menu, HWND owner)
{
    return static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, 10, 20, 0, owner, nullptr));
}

}  // namespace

TEST_F(Shell, MenusHoldTheirItemsAndDestroyTheirSubmenus)
{
    SampleMenu m;
    EXPECT_EQ(GetMenuItemCount(m.main), 6);
    EXPECT_EQ(GetMenuItemCount(m.rates), 3);
    MENUITEMINFOA mii{};
    mii.cbSize = sizeof mii;
    char text[64];
    mii.fMask = MIIM_STATE | MIIM_STRING | MIIM_ID;
    mii.dwTypeData = text;
    mii.cch = sizeof text;
    ASSERT_TRUE(GetMenuItemInfoA(m.main, 3, TRUE, &mii));
    EXPECT_STREQ(text, "Output Normal Log");
    EXPECT_EQ(mii.fState, MFS_CHECKED);
    EXPECT_EQ(mii.wID, 3u);
    // A menu cannot become its own submenu.
    EXPECT_FALSE(AddSubMenu(m.rates, "loop", m.main));
    MENUITEMINFOA wrong = mii;
    wrong.cbSize = sizeof wrong - 8;
    EXPECT_FALSE(InsertMenuItemA(m.main, 0, TRUE, &wrong));
    HMENU rates = m.rates;
    EXPECT_TRUE(DestroyMenu(m.main));
    EXPECT_FALSE(IsMenu(rates));
    EXPECT_EQ(GetMenuItemCount(rates), -1);
    m.main = CreatePopupMenu();
}

TEST_F(Shell, TrackPopupMenuReturnsTheScriptedChoice)
{
    TestWindow owner;
    SampleMenu m;
    t::ScriptMenuChoice(20000);
    t::ScriptMenuChoice(1001);  // in the submenu
    t::ScriptMenuChoiceText("Output Normal Log");
    t::ScriptMenuDismiss();
    t::ScriptMenuChoice(9);  // grayed: not choosable
    t::ScriptMenuChoice(4242);  // no such item
    std::vector<UINT> results;
    for (int i = 0; i < 7; ++i)
        results.push_back(Track(m.main, owner.hwnd()));  // the last has no script
    EXPECT_EQ(results, (std::vector<UINT>{20000, 1001, 3, 0, 0, 0, 0}));
    auto shown = t::MenusShown();
    ASSERT_EQ(shown.size(), 7u);
    EXPECT_EQ(shown[0].result, 20000u);
    EXPECT_EQ(shown[0].x, 10);
    EXPECT_EQ(shown[0].owner, owner.hwnd());
    EXPECT_EQ(shown[0].flags, TPM_RETURNCMD | TPM_RIGHTBUTTON);
    ASSERT_EQ(shown[0].items.size(), 6u);
    EXPECT_EQ(shown[0].items[0].text, "Recv Performance");
    ASSERT_EQ(shown[0].items[0].submenu.size(), 3u);
    EXPECT_TRUE(shown[0].items[0].submenu[0].checked());
    EXPECT_TRUE(shown[0].items[1].separator());
    // Without TPM_RETURNCMD the choice arrives as WM_COMMAND.
    t::ScriptMenuChoice(1);
    EXPECT_TRUE(TrackPopupMenu(m.main, TPM_RIGHTBUTTON, 0, 0, 0, owner.hwnd(), nullptr));
    t::PumpMessages();
    ASSERT_EQ(owner.Count(WM_COMMAND), 1);
    EXPECT_FALSE(TrackPopupMenu(m.main, TPM_RETURNCMD, 0, 0, 0, reinterpret_cast<HWND>(0x3333), nullptr));
}

// The menu's modal loop keeps the thread's timers firing; a second menu while
// one is open returns 0 at once.
TEST_F(Shell, MenuLoopKeepsTimersRunningAndAllowsOneMenuAtATime)
{
    TestWindow owner;
    SampleMenu m;
    UINT nested = 12345;
    owner.handler = [&](UINT msg, WPARAM, LPARAM, LRESULT*) {
        if (msg == WM_TIMER && nested == 12345)
            nested = Track(m.main, owner.hwnd());
        return false;
    };
    t::ScriptMenuChoice(1, 300);  // held open for 300 ms
    t::ScriptMenuChoice(20000);  // would answer the nested menu if it opened
    SetTimer(owner.hwnd(), 7, 20, nullptr);
    EXPECT_EQ(Track(m.main, owner.hwnd()), 1u);
    KillTimer(owner.hwnd(), 7);
    EXPECT_GE(owner.CountTimer(7), 5);
    EXPECT_EQ(nested, 0u);
    EXPECT_EQ(t::MenusShown().size(), 1u);
}

TEST_F(Shell, InteractiveMenuIsAnsweredFromAnotherThread)
{
    TestWindow owner;
    SampleMenu m;
    t::ScriptMenuInteractive();
    std::thread driver([] {
        if (t::WaitForMenuOpen(EndToEndMs))
            t::AnswerMenu(3);
    });
    EXPECT_EQ(Track(m.main, owner.hwnd()), 3u);
    driver.join();
    EXPECT_FALSE(t::IsMenuOpen());
    EXPECT_FALSE(t::AnswerMenu(3));  // nothing open any more
}

TEST_F(Shell, QuitMessageEndsAnOpenMenu)
{
    TestWindow owner;
    SampleMenu m;
    t::ScriptMenuChoice(1, 2000);
    PostQuitMessage(3);
    EXPECT_EQ(Track(m.main, owner.hwnd()), 0u);
    MSG msg;
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), 0);  // the quit is still there for the outer loop
    EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(Shell, MessageBoxesAnswerScriptedOrWithTheirDefault)
{
    TestWindow owner;
    EXPECT_EQ(MessageBoxA(nullptr, "line one\nline two", "Caption", MB_OK | MB_ICONERROR | MB_TASKMODAL), IDOK);
    EXPECT_EQ(MessageBoxA(owner.hwnd(), "sure?", "Q", MB_OKCANCEL | MB_ICONQUESTION), IDOK);
    EXPECT_EQ(MessageBoxA(owner.hwnd(), "sure?", "Q", MB_OKCANCEL | MB_DEFBUTTON2), IDCANCEL);
    t::ScriptBoxAnswer(IDCANCEL);
    EXPECT_EQ(MessageBoxA(owner.hwnd(), "sure?", "Q", MB_OKCANCEL), IDCANCEL);
    t::ScriptBoxAnswer(IDNO);  // the box has no such button
    EXPECT_EQ(MessageBoxA(owner.hwnd(), "sure?", "Q", MB_OKCANCEL), IDOK);
    t::ScriptBoxAnswer(IDCANCEL);
    EXPECT_EQ(MessageBoxA(nullptr, "only OK", nullptr, MB_OK), IDOK);
    auto boxes = t::BoxesShown();
    ASSERT_EQ(boxes.size(), 6u);
    EXPECT_EQ(boxes[0].caption, "Caption");
    EXPECT_EQ(boxes[0].text, "line one\nline two");
    EXPECT_EQ(boxes[0].type, MB_OK | MB_ICONERROR | MB_TASKMODAL);
    EXPECT_EQ(boxes[1].owner, owner.hwnd());
    EXPECT_EQ(boxes[3].result, IDCANCEL);
    EXPECT_EQ(boxes[5].caption, "Error");
}

TEST_F(Shell, MessageBoxLoopKeepsTimersRunning)
{
    TestWindow owner;
    SetTimer(owner.hwnd(), 3, 20, nullptr);
    t::ScriptBoxInteractive();
    std::thread driver([] {
        if (t::WaitForBoxOpen(EndToEndMs)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            t::AnswerBox(IDCANCEL);
        }
    });
    EXPECT_EQ(MessageBoxA(owner.hwnd(), "wait", "T", MB_OKCANCEL), IDCANCEL);
    driver.join();
    KillTimer(owner.hwnd(), 3);
    EXPECT_GE(owner.CountTimer(3), 3);
}

TEST_F(Shell, ProgramIconsByNumber)
{
    HINSTANCE self = GetModuleHandleA(nullptr);
    HICON idle = LoadIconA(self, MAKEINTRESOURCEA(101));
    HICON busy = LoadIconA(self, MAKEINTRESOURCEA(102));
    HICON stopped = LoadIconA(self, MAKEINTRESOURCEA(103));
    ASSERT_TRUE(idle && busy && stopped);
    EXPECT_EQ(LoadIconA(self, MAKEINTRESOURCEA(32512)), nullptr);
    EXPECT_EQ(LoadIconA(self, MAKEINTRESOURCEA(104)), nullptr);
    EXPECT_TRUE(LoadIconA(nullptr, IDI_APPLICATION));
    EXPECT_TRUE(LoadCursorA(nullptr, IDC_ARROW));
    t::Image a = t::IconImage(idle), b = t::IconImage(busy), c = t::IconImage(stopped);
    ASSERT_EQ(a.width, 32);
    ASSERT_EQ(a.height, 32);
    EXPECT_NE(a.pixels, b.pixels);  // a second pose
    // The stopped icon is the idle picture with a large red X: red on both diagonals.
    auto reddish = [](DWORD p) { return ((p >> 16) & 0xFF) > 180 && ((p >> 8) & 0xFF) < 60 && (p & 0xFF) < 60; };
    int changed = 0;
    for (int i = 2; i < 30; ++i) {
        EXPECT_TRUE(reddish(c.At(i, i))) << i;
        EXPECT_TRUE(reddish(c.At(31 - i, i))) << i;
    }
    for (size_t i = 0; i < a.pixels.size(); ++i)
        changed += a.pixels[i] != c.pixels[i];
    EXPECT_LT(changed, 32 * 32 / 2);
    EXPECT_EQ(t::IconResourceId(busy), 102);
    EXPECT_TRUE(DestroyIcon(idle));
    EXPECT_FALSE(DestroyIcon(idle));
    DestroyIcon(busy);
    DestroyIcon(stopped);
}

TEST_F(Shell, TrayIconAddModifyDeleteAndCallbacks)
{
    TestWindow owner;
    HINSTANCE self = GetModuleHandleA(nullptr);
    HICON idle = LoadIconA(self, MAKEINTRESOURCEA(101));
    HICON stopped = LoadIconA(self, MAKEINTRESOURCEA(103));
    NOTIFYICONDATAA nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner.hwnd();
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = WM_USER + 1;
    nid.hIcon = idle;
    std::strcpy(nid.szTip, "Zorvan - Http Proxy Server for HTTP/1.1");
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &nid));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &nid));  // already there
    t::TrayIconState state;
    ASSERT_TRUE(t::TrayIcon(&state));
    EXPECT_EQ(state.tip, "Zorvan - Http Proxy Server for HTTP/1.1");
    EXPECT_EQ(state.iconResource, 101);
    EXPECT_EQ(state.callbackMessage, WM_USER + 1);

    nid.uFlags = NIF_ICON;
    nid.hIcon = stopped;
    ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &nid));
    DestroyIcon(stopped);  // the shell keeps its own copy
    ASSERT_TRUE(t::TrayIcon(&state));
    EXPECT_EQ(state.iconResource, 103);
    EXPECT_EQ(state.image.width, 32);
    EXPECT_EQ(state.tip, "Zorvan - Http Proxy Server for HTTP/1.1");

    ASSERT_TRUE(t::DoubleClickTrayIcon());
    ASSERT_TRUE(t::RightClickTrayIcon());
    t::PumpMessages();
    std::vector<LPARAM> mouse;
    for (const auto& m : owner.Messages())
        if (m.message == WM_USER + 1) {
            EXPECT_EQ(m.wParam, 1u);
            mouse.push_back(m.lParam);
        }
    EXPECT_EQ(mouse, (std::vector<LPARAM>{513, 514, 515, 514, 516, 517}));

    NOTIFYICONDATAA bad = nid;
    bad.cbSize = sizeof bad - 8;
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &bad));
    nid.uFlags = 0;
    EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &nid));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &nid));
    EXPECT_FALSE(t::TrayIcon(nullptr));
    EXPECT_FALSE(t::SendTrayMouse(516));
    DestroyIcon(idle);
}

TEST_F(Shell, DestroyingTheOwnerRemovesItsTrayIcon)
{
    NOTIFYICONDATAA nid{};
    {
        TestWindow owner;
        nid.cbSize = sizeof nid;
        nid.hWnd = owner.hwnd();
        nid.uID = 1;
        nid.uFlags = NIF_TIP;
        ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &nid));
    }
    EXPECT_TRUE(t::TrayIcons().empty());
}
