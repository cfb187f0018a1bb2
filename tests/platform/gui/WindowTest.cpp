// Window classes and windows: registration, the creation sequence, the
// user-data slot, showing, the default procedure, scroll-bar state, metrics.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/gui/HeadlessDriver.h"
#include "tests/platform/gui/TestWindow.h"

using namespace win32;
using guitest::TestWindow;
namespace t = win32::test;

namespace {

LRESULT PlainProc(HWND h, UINT m, WPARAM w, LPARAM l)
{
    return DefWindowProcA(h, m, w, l);
}

}  // namespace

TEST(WindowClass, RegisteringTwiceFailsHarmlessly)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PlainProc;
    static int run = 0;  // a fresh name on every repetition of the test
    const std::string name = "TwiceRegistered" + std::to_string(++run);
    std::string lower = name;
    lower[0] = 't';
    wc.lpszClassName = name.c_str();
    ATOM first = RegisterClassExA(&wc);
    ASSERT_NE(first, 0);
    EXPECT_EQ(RegisterClassExA(&wc), 0);
    HWND a =
        CreateWindowExA(0, name.c_str(), "a", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    HWND b =
        CreateWindowExA(0, lower.c_str(), "b", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(IsWindow(a));
    EXPECT_TRUE(IsWindow(b));
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST(WindowClass, BadRecordsAreRefused)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc - 4;
    wc.lpfnWndProc = PlainProc;
    wc.lpszClassName = "WrongSize";
    EXPECT_EQ(RegisterClassExA(&wc), 0);
    wc.cbSize = sizeof wc;
    wc.lpszClassName = nullptr;
    EXPECT_EQ(RegisterClassExA(&wc), 0);
    EXPECT_EQ(RegisterClassExA(nullptr), 0);
    EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST(Window, CreationSendsItsMessagesInOrderWithTheParameter)
{
    TestWindow w(WS_OVERLAPPEDWINDOW | WS_VSCROLL, 400, 300);
    ASSERT_TRUE(IsWindow(w.hwnd()));
    auto msgs = w.Messages();
    ASSERT_GE(msgs.size(), 4u);
    EXPECT_EQ(msgs[0].message, WM_NCCREATE);
    EXPECT_EQ(msgs[1].message, WM_CREATE);
    EXPECT_EQ(msgs[2].message, WM_SIZE);
    EXPECT_EQ(msgs[3].message, WM_MOVE);
    EXPECT_EQ(GetWindowLongPtrA(w.hwnd(), GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&w));
    // Client size: the outer size less the frame, the caption and the scroll bar.
    int cw = 400 - 2 * GetSystemMetrics(SM_CXSIZEFRAME) - GetSystemMetrics(SM_CXVSCROLL);
    int ch = 300 - 2 * GetSystemMetrics(SM_CYSIZEFRAME) - GetSystemMetrics(SM_CYCAPTION);
    EXPECT_EQ(LOWORD(msgs[2].lParam), cw);
    EXPECT_EQ(HIWORD(msgs[2].lParam), ch);
    RECT r;
    ASSERT_TRUE(GetClientRect(w.hwnd(), &r));
    EXPECT_EQ(r.right, cw);
    EXPECT_EQ(r.bottom, ch);
    EXPECT_FALSE(IsWindowVisible(w.hwnd()));
}

TEST(Window, CreateReturningMinusOneDestroysTheWindow)
{
    static int destroyed = 0;
    destroyed = 0;
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_CREATE)
            return -1;
        if (m == WM_DESTROY)
            ++destroyed;
        return DefWindowProcA(h, m, w, l);
    };
    wc.lpszClassName = "RefusesCreation";
    RegisterClassExA(&wc);
    EXPECT_EQ(CreateWindowExA(0, "RefusesCreation", "", 0, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(destroyed, 1);
}

TEST(Window, DefaultCloseDestroysAndDestroyIsOwnerOnly)
{
    TestWindow w;
    HWND h = w.hwnd();
    BOOL fromOther = TRUE;
    std::thread([&] { fromOther = DestroyWindow(h); }).join();
    EXPECT_EQ(fromOther, FALSE);
    EXPECT_TRUE(IsWindow(h));
    ASSERT_TRUE(t::PressCloseButton(h));
    t::PumpMessages();
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(w.Count(WM_CLOSE), 1);
    EXPECT_EQ(w.Count(WM_DESTROY), 1);
    EXPECT_EQ(w.Count(WM_NCDESTROY), 1);
}

TEST(Window, EraseBackgroundFillsWithTheClassBrush)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PlainProc;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<UINT_PTR>(COLOR_SCROLLBAR + 1));
    wc.lpszClassName = "ErasedWithSystemColour";
    RegisterClassExA(&wc);
    HWND h = CreateWindowExA(0, "ErasedWithSystemColour", "", WS_OVERLAPPEDWINDOW, 0, 0, 200, 150, nullptr, nullptr,
                             nullptr, nullptr);
    ASSERT_TRUE(h);
    ShowWindow(h, SW_SHOW);
    t::PumpMessages();
    t::Image image = t::CaptureClient(h);
    ASSERT_FALSE(image.Empty());
    EXPECT_EQ(image.At(0, 0), t::Pixel(GetSysColor(COLOR_SCROLLBAR)));
    EXPECT_EQ(image.At(image.width - 1, image.height - 1), t::Pixel(GetSysColor(COLOR_SCROLLBAR)));
    DestroyWindow(h);
}

TEST(Window, ShowHideAndIconify)
{
    TestWindow w;
    EXPECT_EQ(ShowWindow(w.hwnd(), SW_SHOW), FALSE);
    EXPECT_TRUE(IsWindowVisible(w.hwnd()));
    EXPECT_EQ(ShowWindow(w.hwnd(), SW_SHOW), TRUE);
    EXPECT_EQ(w.Count(WM_SHOWWINDOW), 1);
    w.Clear();
    ASSERT_TRUE(t::Iconify(w.hwnd()));
    t::PumpMessages();
    EXPECT_TRUE(IsIconic(w.hwnd()));
    auto msgs = w.Messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].message, WM_SIZE);
    EXPECT_EQ(msgs[0].wParam, SIZE_MINIMIZED);
    EXPECT_EQ(msgs[0].lParam, 0);
    ShowWindow(w.hwnd(), SW_HIDE);
    EXPECT_FALSE(IsWindowVisible(w.hwnd()));
    w.Clear();
    ShowWindow(w.hwnd(), SW_SHOW);  // comes back at its normal size
    EXPECT_FALSE(IsIconic(w.hwnd()));
    EXPECT_EQ(w.Count(WM_SIZE), 1);
}

TEST(Window, ResizeGivesANewClientSizeAndRepaints)
{
    TestWindow w;
    ShowWindow(w.hwnd(), SW_SHOW);
    t::PumpMessages();
    w.Clear();
    ASSERT_TRUE(t::ResizeClient(w.hwnd(), 250, 120));
    t::PumpMessages();
    auto msgs = w.Messages();
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].message, WM_SIZE);
    EXPECT_EQ(LOWORD(msgs[0].lParam), 250);
    EXPECT_EQ(HIWORD(msgs[0].lParam), 120);
    EXPECT_EQ(w.Count(WM_PAINT), 1);
    t::Image image = t::CaptureClient(w.hwnd());
    EXPECT_EQ(image.width, 250);
    EXPECT_EQ(image.height, 120);
}

TEST(Window, TitleIconAndForeground)
{
    TestWindow w;
    char text[64];
    EXPECT_EQ(GetWindowTextA(w.hwnd(), text, sizeof text), 4);
    EXPECT_STREQ(text, "test");
    EXPECT_TRUE(SetWindowTextA(w.hwnd(), "renamed"));
    EXPECT_EQ(SendMessageA(w.hwnd(), WM_GETTEXTLENGTH, 0, 0), 7);
    HICON icon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(101));
    EXPECT_EQ(SendMessageA(w.hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon)), 0);
    EXPECT_EQ(SendMessageA(w.hwnd(), WM_GETICON, ICON_BIG, 0), reinterpret_cast<LRESULT>(icon));
    EXPECT_TRUE(SetForegroundWindow(w.hwnd()));
    EXPECT_EQ(GetForegroundWindow(), w.hwnd());
    EXPECT_FALSE(SetForegroundWindow(reinterpret_cast<HWND>(0x9999)));
    DestroyIcon(icon);
}

// SetScrollInfo keeps the position within min .. max - page + 1.
TEST(ScrollBar, PositionIsClampedToTheLastFullPage)
{
    TestWindow w(WS_OVERLAPPEDWINDOW | WS_VSCROLL);
    struct Case {
        int max;
        UINT page;
        int pos;
        int expected;
    } cases[] = {
        {1000, 101, 500, 500},      {1000, 101, 2000, 900},     {1000, 101, -5, 0},
        {1000, 0, 1000, 1000},      {50, 200, 30, 0},  // a page larger than the range shows everything
        {480 + 300, 481, 300, 300}, {480 + 300, 481, 301, 300},
    };
    for (const auto& c : cases) {
        SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE, 0, c.max, c.page, 0, 0};
        SetScrollInfo(w.hwnd(), SB_VERT, &si, TRUE);
        si.fMask = SIF_POS;
        si.nPos = c.pos;
        EXPECT_EQ(SetScrollInfo(w.hwnd(), SB_VERT, &si, TRUE), c.expected) << c.max << " " << c.page << " " << c.pos;
        SCROLLINFO got{sizeof got, SIF_ALL, 0, 0, 0, 0, 0};
        ASSERT_TRUE(GetScrollInfo(w.hwnd(), SB_VERT, &got));
        EXPECT_EQ(got.nPos, c.expected);
        EXPECT_EQ(got.nTrackPos, c.expected);
    }
    SCROLLINFO bad{sizeof bad + 1, SIF_ALL, 0, 0, 0, 0, 0};
    EXPECT_FALSE(GetScrollInfo(w.hwnd(), SB_VERT, &bad));
    EXPECT_FALSE(GetScrollInfo(reinterpret_cast<HWND>(0x4444), SB_VERT, &bad));
}

TEST(ScrollBar, ThumbDragSendsTrackThenPosition)
{
    TestWindow w(WS_OVERLAPPEDWINDOW | WS_VSCROLL);
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE, 0, 1000, 100, 0, 0};
    SetScrollInfo(w.hwnd(), SB_VERT, &si, TRUE);
    w.Clear();
    t::ScrollThumbDrag(w.hwnd(), 400);
    t::PumpMessages();
    SCROLLINFO got{sizeof got, SIF_ALL, 0, 0, 0, 0, 0};
    GetScrollInfo(w.hwnd(), SB_VERT, &got);
    EXPECT_EQ(got.nTrackPos, 400);
    EXPECT_EQ(got.nPos, 0);
    t::ScrollThumbRelease(w.hwnd(), 5000);  // clamped to the last page
    t::ScrollBarClick(w.hwnd(), SB_PAGEDOWN);
    t::PumpMessages();
    std::vector<std::pair<int, int>> codes;
    for (const auto& m : w.Messages())
        if (m.message == WM_VSCROLL)
            codes.emplace_back(LOWORD(m.wParam), HIWORD(m.wParam));
    EXPECT_EQ(codes,
              (std::vector<std::pair<int, int>>{{SB_THUMBTRACK, 400}, {SB_THUMBPOSITION, 901}, {SB_PAGEDOWN, 0}}));
}

TEST(Window, SystemMetricsDescribeTheScreen)
{
    t::SetScreenSize(1280, 1024);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1024);
    EXPECT_GT(GetSystemMetrics(SM_CYCAPTION), 0);
    EXPECT_GT(GetSystemMetrics(SM_CXSIZEFRAME), 0);
    EXPECT_EQ(GetSystemMetrics(SM_CXICON), 32);
    POINT p{-1, -1};
    SetCursorPos(33, 44);
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(p.x, 33);
    EXPECT_EQ(p.y, 44);
}
