// The window base class against the headless backend: the dispatch table,
// the default handlers, creation, painting and the window procedure's lock.
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Deadline.h"
#include "tests/window/WindowTestSupport.h"
#include "window/DeviceContext.h"
#include "window/Window.h"

namespace {

using win32::LPARAM;
using win32::LRESULT;
using win32::UINT;
using win32::WPARAM;

struct Call {
    std::string handler;
    std::vector<long long> args;
    UINT currentMessage = 0;
    WPARAM currentWParam = 0;
    LPARAM currentLParam = 0;
};

// Records every handler call with its arguments and the stored current
// message, and answers with distinct results so the dispatcher's own
// result can be told apart from the handler's.
class RecordingWindow : public Window {
public:
    std::vector<Call> calls;
    int destroyResult = 1;

    void Record(const char* handler, std::vector<long long> args = {})
    {
        calls.push_back(Call{handler, std::move(args), current.message, current.wParam, current.lParam});
    }

    int OnCreate(win32::CREATESTRUCTA* create) override
    {
        Record("OnCreate", {create != nullptr && create->lpCreateParams == this ? 1 : 0});
        return 0;
    }
    int OnClose() override
    {
        Record("OnClose");
        return 7;
    }
    void OnActivate(WPARAM w, LPARAM l) override { Record("OnActivate", {static_cast<long long>(w), l}); }
    void OnSetFocus() override { Record("OnSetFocus"); }
    void OnKillFocus() override { Record("OnKillFocus"); }
    void OnCommand(WPARAM w, LPARAM l) override { Record("OnCommand", {static_cast<long long>(w), l}); }
    void OnKeyDown(WPARAM w, LPARAM l) override { Record("OnKeyDown", {static_cast<long long>(w), l}); }
    void OnDraw(DeviceContext& paintDc) override { Record("OnDraw", {paintDc.Handle() != nullptr ? 1 : 0}); }
    void OnRButtonDown() override { Record("OnRButtonDown"); }
    void OnLButtonDown() override { Record("OnLButtonDown"); }
    void OnLButtonDblClk() override { Record("OnLButtonDblClk"); }
    void OnMouseMove(const Point& p) override { Record("OnMouseMove", {p.x, p.y}); }
    void OnSize(const win32::SIZE& s) override { Record("OnSize", {s.cx, s.cy, width, height}); }
    void OnChar(WPARAM w) override { Record("OnChar", {static_cast<long long>(w)}); }
    int OnDestroy() override
    {
        Record("OnDestroy");
        return destroyResult;
    }
    int OnVScroll(int code, int pos, win32::HWND bar) override
    {
        Record("OnVScroll", {code, pos, reinterpret_cast<long long>(bar)});
        return 9;
    }
    int OnHScroll(int code, int pos, win32::HWND bar) override
    {
        Record("OnHScroll", {code, pos, reinterpret_cast<long long>(bar)});
        return 9;
    }
    LRESULT OnEraseBackground() override
    {
        Record("OnEraseBackground");
        return 11;
    }
    void OnTimer(WPARAM id) override { Record("OnTimer", {static_cast<long long>(id)}); }
    int OnQueryEndSession() override
    {
        Record("OnQueryEndSession");
        return 5;
    }
    LRESULT OnDefault(UINT m, WPARAM w, LPARAM l) override
    {
        Record("OnDefault", {m, static_cast<long long>(w), l});
        return 13;
    }
};

class WindowTest : public HeadlessTest {
protected:
    void TearDown() override
    {
        for (win32::HWND w : toDestroy)
            win32::DestroyWindow(w);
        HeadlessTest::TearDown();
    }
    win32::HWND Created(Window& window)
    {
        EXPECT_EQ(window.Create(win32::GetModuleHandleA(nullptr)), 1);
        toDestroy.push_back(window.Handle());
        return window.Handle();
    }
    std::vector<win32::HWND> toDestroy;
};

struct DispatchCase {
    const char* name;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    const char* handler;
    std::vector<long long> args;
    LRESULT result;
};

std::vector<DispatchCase> DispatchCases()
{
    using namespace win32;
    const LPARAM bar = 0x1234;
    return {
        {"size", WM_SIZE, 0, MAKELPARAM(300, 200), "OnSize", {300, 200, 300, 200}, 0},
        {"activate", WM_ACTIVATE, 1, 0x55, "OnActivate", {1, 0x55}, 0},
        {"setfocus", WM_SETFOCUS, 0, 0, "OnSetFocus", {}, 0},
        {"killfocus", WM_KILLFOCUS, 0, 0, "OnKillFocus", {}, 0},
        {"paint", WM_PAINT, 0, 0, "OnDraw", {1}, 0},
        {"close", WM_CLOSE, 0, 0, "OnClose", {}, 7},
        {"queryendsession", WM_QUERYENDSESSION, 0, 0, "OnQueryEndSession", {}, 5},
        {"erasebkgnd", WM_ERASEBKGND, 0x99, 0, "OnEraseBackground", {}, 0},
        {"keydown", WM_KEYDOWN, VK_F1, 0x3B0001, "OnKeyDown", {VK_F1, 0x3B0001}, 0},
        {"char", WM_CHAR, 'a', 1, "OnChar", {'a'}, 0},
        {"command", WM_COMMAND, MAKEWPARAM(2, 1), 0x33, "OnCommand", {0x10002, 0x33}, 0},
        {"timer", WM_TIMER, 4, 0, "OnTimer", {4}, 0},
        {"hscroll", WM_HSCROLL, MAKEWPARAM(5, 77), bar, "OnHScroll", {5, 77, bar}, 0},
        {"vscroll", WM_VSCROLL, MAKEWPARAM(1, 300), bar, "OnVScroll", {1, 300, bar}, 0},
        {"mousemove", WM_MOUSEMOVE, 0, MAKELPARAM(12, 34), "OnMouseMove", {12, 34}, 0},
        {"lbuttondown", WM_LBUTTONDOWN, 0, MAKELPARAM(1, 1), "OnLButtonDown", {}, 0},
        {"lbuttondblclk", WM_LBUTTONDBLCLK, 0, 0, "OnLButtonDblClk", {}, 0},
        {"rbuttondown", WM_RBUTTONDOWN, 0, 0, "OnRButtonDown", {}, 0},
        {"lbuttonup", WM_LBUTTONUP, 0, MAKELPARAM(3, 4), "OnDefault", {WM_LBUTTONUP, 0, MAKELPARAM(3, 4)}, 13},
        {"rbuttonup", WM_RBUTTONUP, 2, 0, "OnDefault", {WM_RBUTTONUP, 2, 0}, 13},
        {"user", WM_USER + 1, 3, 516, "OnDefault", {WM_USER + 1, 3, 516}, 13},
        {"move", WM_MOVE, 0, 0, "OnDefault", {WM_MOVE, 0, 0}, 13},
    };
}

TEST_F(WindowTest, DispatchTableCallsEachHandlerAndReturnsItsResult)
{
    for (const DispatchCase& c : DispatchCases()) {
        SCOPED_TRACE(c.name);
        RecordingWindow window;
        win32::HWND hwnd = Created(window);
        win32::ValidateRect(hwnd, nullptr);  // no erase pending: painting causes no other message
        window.calls.clear();
        LRESULT result = win32::SendMessageA(hwnd, c.message, c.wParam, c.lParam);
        EXPECT_EQ(result, c.result);
        ASSERT_EQ(window.calls.size(), 1u);
        const Call& call = window.calls[0];
        EXPECT_EQ(call.handler, c.handler);
        EXPECT_EQ(call.args, c.args);
        EXPECT_EQ(call.currentMessage, c.message);
        EXPECT_EQ(call.currentWParam, c.wParam);
        EXPECT_EQ(call.currentLParam, c.lParam);
    }
}

TEST_F(WindowTest, DestroyResultIsTheInverseOfTheHandlers)
{
    for (int handlerResult : {0, 1}) {
        RecordingWindow window;
        window.destroyResult = handlerResult;
        win32::HWND hwnd = Created(window);
        window.calls.clear();
        EXPECT_EQ(win32::SendMessageA(hwnd, win32::WM_DESTROY, 0, 0), handlerResult == 0 ? 1 : 0);
        ASSERT_EQ(window.calls.size(), 1u);
        EXPECT_EQ(window.calls[0].handler, "OnDestroy");
    }
}

TEST_F(WindowTest, CreationMessageComesFirstAndCarriesTheObject)
{
    RecordingWindow window;
    win32::HWND hwnd = Created(window);
    ASSERT_NE(hwnd, nullptr);
    ASSERT_FALSE(window.calls.empty());
    // Whatever the system sends before the creation message never reaches the object.
    EXPECT_EQ(window.calls[0].handler, "OnCreate");
    for (const Call& call : window.calls)
        EXPECT_NE(call.currentMessage, win32::WM_NCCREATE);
    EXPECT_EQ(window.calls[0].args, std::vector<long long>{1});
    EXPECT_FALSE(win32::IsWindowVisible(hwnd));
}

TEST_F(WindowTest, WithoutAnObjectTheDefaultProcedureAnswers)
{
    RecordingWindow window;
    Created(window);
    // A window of the library's class whose creation parameter is null has no
    // object: the default procedure handles the close request and destroys it.
    win32::HWND bare = win32::CreateWindowExA(0, "qrtwWindow_LumirTavash", "", win32::WS_OVERLAPPEDWINDOW, 0, 0, 100,
                                              100, nullptr, nullptr, win32::GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(bare, nullptr);
    win32::SendMessageA(bare, win32::WM_CLOSE, 0, 0);
    EXPECT_FALSE(win32::IsWindow(bare));
}

TEST_F(WindowTest, PlainWindowSwallowsCloseAndQuitsOnDestroy)
{
    Window window;
    win32::HWND hwnd = Created(window);
    ASSERT_TRUE(win32::test::PressCloseButton(hwnd));
    win32::test::PumpMessages();
    EXPECT_TRUE(win32::IsWindow(hwnd));

    DrainQueue();
    ASSERT_TRUE(win32::DestroyWindow(hwnd));
    win32::MSG message{};
    ASSERT_NE(win32::PeekMessageA(&message, nullptr, 0, 0, win32::PM_REMOVE), 0);
    EXPECT_EQ(message.message, win32::WM_QUIT);
    EXPECT_EQ(message.wParam, 0u);
}

TEST_F(WindowTest, DefaultEraseBackgroundPassesTheCurrentMessageOn)
{
    class EraseProbe : public Window {
    public:
        std::vector<long long> seen;
        LRESULT OnDefault(UINT m, WPARAM w, LPARAM l) override
        {
            if (m == win32::WM_ERASEBKGND)
                seen = {m, static_cast<long long>(w), l};
            return Window::OnDefault(m, w, l);
        }
    } window;
    win32::HWND hwnd = Created(window);
    EXPECT_EQ(win32::SendMessageA(hwnd, win32::WM_ERASEBKGND, 0x77, 0x88), 0);
    EXPECT_EQ(window.seen, (std::vector<long long>{win32::WM_ERASEBKGND, 0x77, 0x88}));
}

TEST_F(WindowTest, CreateFailsWhenAFillStepFails)
{
    class NoClass : public Window {
        int FillWindowClass(win32::WNDCLASSEXA&) override { return 0; }
    } noClass;
    class NoStruct : public Window {
        int FillCreateStruct(win32::CREATESTRUCTA&) override { return 0; }
    } noStruct;
    EXPECT_EQ(noClass.Create(nullptr), 0);
    EXPECT_EQ(noClass.Handle(), nullptr);
    EXPECT_EQ(noStruct.Create(nullptr), 0);
    EXPECT_EQ(noStruct.Handle(), nullptr);
}

TEST_F(WindowTest, CreateKeepsTheHandleNullWhenCreationIsRefused)
{
    class Refusing : public Window {
        int OnCreate(win32::CREATESTRUCTA*) override { return -1; }
    } window;
    EXPECT_EQ(window.Create(nullptr), 0);
    EXPECT_EQ(window.Handle(), nullptr);
}

TEST_F(WindowTest, TwoWindowsShareOneClass)
{
    Window first;
    Window second;
    EXPECT_NE(Created(first), nullptr);
    EXPECT_NE(Created(second), nullptr);
    EXPECT_NE(first.Handle(), second.Handle());
}

TEST_F(WindowTest, OuterSizeIsCentredOnTheScreen)
{
    class Probe : public Window {
    public:
        win32::CREATESTRUCTA seen{};
        int FillCreateStruct(win32::CREATESTRUCTA& create) override
        {
            int result = Window::FillCreateStruct(create);
            seen = create;
            return result;
        }
    } window;
    win32::test::SetScreenSize(1000, 800);
    Created(window);
    int outerWidth = 640 + 2 * win32::GetSystemMetrics(win32::SM_CXFRAME);
    int outerHeight =
        480 + win32::GetSystemMetrics(win32::SM_CYCAPTION) + 2 * win32::GetSystemMetrics(win32::SM_CYFRAME);
    EXPECT_EQ(window.seen.cx, outerWidth);
    EXPECT_EQ(window.seen.cy, outerHeight);
    EXPECT_EQ(window.seen.x, (1000 - outerWidth) / 2);
    EXPECT_EQ(window.seen.y, (800 - outerHeight) / 2);
    EXPECT_EQ(static_cast<win32::DWORD>(window.seen.style), win32::WS_OVERLAPPEDWINDOW);
    EXPECT_STREQ(window.seen.lpszClass, "qrtwWindow_LumirTavash");
    win32::test::SetScreenSize(1280, 1024);
}

TEST_F(WindowTest, PaintDeletesWhatDrawingLeftSelected)
{
    class Drawing : public Window {
    public:
        win32::HGDIOBJ font = nullptr;
        win32::HGDIOBJ fontDuringPaint = nullptr;
        void OnDraw(DeviceContext& paintDc) override
        {
            Font f;
            f.Create("IPAGothic", 16);
            font = f.Handle();
            paintDc.SelectFont(f);
            fontDuringPaint = win32::GetCurrentObject(paintDc.Handle(), win32::OBJ_FONT);
        }
    } window;
    win32::HWND hwnd = Created(window);
    win32::SendMessageA(hwnd, win32::WM_PAINT, 0, 0);
    ASSERT_NE(window.font, nullptr);
    EXPECT_EQ(window.fontDuringPaint, window.font);
    EXPECT_EQ(win32::GetObjectType(window.font), 0u);
}

TEST_F(WindowTest, WindowProcedureHoldsTheWindowLockDuringDispatch)
{
    class Probe : public Window {
    public:
        int takenByOther = -1;
        void OnTimer(WPARAM) override
        {
            std::thread other([this] {
                takenByOther = win32::TryEnterCriticalSection(&section);
                if (takenByOther != 0)
                    win32::LeaveCriticalSection(&section);
            });
            other.join();
        }
    } window;
    win32::HWND hwnd = Created(window);
    win32::SendMessageA(hwnd, win32::WM_TIMER, 1, 0);
    EXPECT_EQ(window.takenByOther, 0);
    EXPECT_NE(win32::TryEnterCriticalSection(&window.section), 0);
    win32::LeaveCriticalSection(&window.section);
}

TEST_F(WindowTest, AWindowThatOutlivesItsObjectFallsBackToTheDefaultProcedure)
{
    win32::HWND hwnd = nullptr;
    {
        RecordingWindow window;
        ASSERT_EQ(window.Create(nullptr), 1);
        hwnd = window.Handle();
    }
    // The object is gone: the default procedure answers the close request.
    win32::SendMessageA(hwnd, win32::WM_CLOSE, 0, 0);
    EXPECT_FALSE(win32::IsWindow(hwnd));
}

TEST_F(WindowTest, ShowHideAndPost)
{
    RecordingWindow window;
    win32::HWND hwnd = Created(window);
    window.Show(win32::SW_SHOW);
    EXPECT_TRUE(win32::IsWindowVisible(hwnd));
    window.Hide();
    EXPECT_FALSE(win32::IsWindowVisible(hwnd));
    window.calls.clear();
    window.Post(win32::WM_USER + 5, 6, 7);
    ASSERT_TRUE(win32::test::PumpUntil([&] { return !window.calls.empty(); }, EndToEndMs));
    EXPECT_EQ(window.calls[0].args, (std::vector<long long>{win32::WM_USER + 5, 6, 7}));
}

}  // namespace
