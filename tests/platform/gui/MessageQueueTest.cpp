// Queues, posting across threads, the order of made-up messages, timers and
// the coalescing of paints and timers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/gui/HeadlessDriver.h"
#include "tests/platform/gui/TestWindow.h"
#include "tests/support/Deadline.h"

using namespace win32;
using guitest::TestWindow;
namespace t = win32::test;

namespace {

// Retrieves and dispatches messages until one with this number has been
// dispatched or the time is up.
bool DispatchUntil(UINT message, int timeoutMs)
{
    long long end = t::MonotonicMs() + timeoutMs;
    MSG m;
    while (t::MonotonicMs() < end) {
        if (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT)
                return false;
            TranslateMessage(&m);
            DispatchMessageA(&m);
            if (m.message == message)
                return true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return false;
}

}  // namespace

TEST(MessageQueue, PostFromAnotherThreadWakesGetMessage)
{
    TestWindow w;
    std::thread poster([h = w.hwnd()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        PostMessageA(h, WM_USER + 7, 11, 22);
    });
    MSG m;
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
    poster.join();
    EXPECT_EQ(m.hwnd, w.hwnd());
    EXPECT_EQ(m.message, WM_USER + 7);
    EXPECT_EQ(m.wParam, 11u);
    EXPECT_EQ(m.lParam, 22);
    DispatchMessageA(&m);
    EXPECT_EQ(w.Count(WM_USER + 7), 1);
}

TEST(MessageQueue, PostToWindowThatIsGoneFails)
{
    HWND gone;
    {
        TestWindow w;
        gone = w.hwnd();
        ASSERT_TRUE(IsWindow(gone));
    }
    EXPECT_FALSE(IsWindow(gone));
    BOOL fromOtherThread = TRUE;
    std::thread([&] { fromOtherThread = PostMessageA(gone, WM_USER, 0, 0); }).join();
    EXPECT_EQ(fromOtherThread, FALSE);
    EXPECT_EQ(PostMessageA(reinterpret_cast<HWND>(0x1234), WM_USER, 0, 0), FALSE);
    EXPECT_EQ(SendMessageA(gone, WM_USER, 0, 0), 0);
    EXPECT_EQ(DestroyWindow(gone), FALSE);
    MSG m;
    EXPECT_EQ(GetMessageA(&m, gone, 0, 0), -1);
    EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
}

TEST(MessageQueue, WindowsOfAThreadThatEndedAreGone)
{
    HWND orphan = nullptr;
    std::unique_ptr<TestWindow> window;
    std::thread([&] {
        window = std::make_unique<TestWindow>();  // the thread ends without destroying it
        orphan = window->hwnd();
    }).join();
    EXPECT_FALSE(IsWindow(orphan));
    EXPECT_EQ(PostMessageA(orphan, WM_USER, 0, 0), FALSE);
}

TEST(MessageQueue, QuitComesAfterPostedMessagesAndEndsGetMessage)
{
    TestWindow w;
    PostQuitMessage(5);
    PostMessageA(w.hwnd(), WM_USER + 1, 0, 0);
    MSG m;
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, WM_USER + 1);
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), 0);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 5u);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST(MessageQueue, PeekWithoutRemovingLeavesTheMessage)
{
    TestWindow w;
    PostMessageA(w.hwnd(), WM_USER + 2, 0, 0);
    MSG m;
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
    ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER + 2);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST(MessageQueue, SendMessageCallsTheProcedureOnlyOnTheOwnerThread)
{
    TestWindow w;
    w.handler = [](UINT msg, WPARAM wp, LPARAM, LRESULT* r) {
        if (msg != WM_USER + 3)
            return false;
        *r = static_cast<LRESULT>(wp * 2);
        return true;
    };
    EXPECT_EQ(SendMessageA(w.hwnd(), WM_USER + 3, 21, 0), 42);
    LRESULT fromOther = -1;
    std::thread([&] { fromOther = SendMessageA(w.hwnd(), WM_USER + 3, 21, 0); }).join();
    EXPECT_EQ(fromOther, 0);
}

TEST(MessageQueue, TranslateMessageTypesTheCharacterOfAKey)
{
    TestWindow w;
    ASSERT_TRUE(t::PressKey(w.hwnd(), 'Q'));
    ASSERT_TRUE(t::PressKey(w.hwnd(), VK_F1));  // types nothing
    ASSERT_TRUE(t::TypeText(w.hwnd(), "\xE3\x81\x82"));  // one character, three bytes
    t::PumpMessages();
    std::vector<WPARAM> chars;
    for (const auto& m : w.Messages())
        if (m.message == WM_CHAR)
            chars.push_back(m.wParam);
    EXPECT_EQ(chars, (std::vector<WPARAM>{'q', 0xE3, 0x81, 0x82}));
    EXPECT_EQ(w.Count(WM_KEYDOWN), 3);
    EXPECT_EQ(w.Count(WM_KEYUP), 3);
}

namespace {

std::vector<UINT> plainClassMessages;

LRESULT PlainClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message >= WM_LBUTTONDOWN && message <= WM_LBUTTONDBLCLK)
        plainClassMessages.push_back(message);
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

}  // namespace

TEST(MessageQueue, ADoubleClickIsReportedOnlyToClassesThatAskForIt)
{
    TestWindow w;  // CS_DBLCLKS
    ASSERT_TRUE(t::DoubleClick(w.hwnd(), 12, 34));
    t::PumpMessages();
    std::vector<guitest::Recorded> clicks;
    for (const auto& m : w.Messages())
        if (m.message >= WM_LBUTTONDOWN && m.message <= WM_LBUTTONDBLCLK)
            clicks.push_back(m);
    ASSERT_EQ(clicks.size(), 4u);
    EXPECT_EQ(clicks[0].message, WM_LBUTTONDOWN);
    EXPECT_EQ(clicks[1].message, WM_LBUTTONUP);
    EXPECT_EQ(clicks[2].message, WM_LBUTTONDBLCLK);
    EXPECT_EQ(clicks[3].message, WM_LBUTTONUP);
    EXPECT_EQ(clicks[2].lParam, MAKELPARAM(12, 34));

    WNDCLASSEXA wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &PlainClassProc;
    wc.lpszClassName = "ZorvanGuiTestNoDoubleClicks";
    RegisterClassExA(&wc);
    HWND plain = CreateWindowExA(0, wc.lpszClassName, "plain", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(plain, nullptr);
    plainClassMessages.clear();
    ASSERT_TRUE(t::DoubleClick(plain, 5, 5));
    t::PumpMessages();
    EXPECT_EQ(plainClassMessages, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}));
    DestroyWindow(plain);
    EXPECT_FALSE(t::DoubleClick(plain, 5, 5));
}

TEST(MessageQueue, PaintIsMadeUpOnlyWhenNothingElseIsQueued)
{
    TestWindow w;
    ShowWindow(w.hwnd(), SW_SHOW);
    t::PumpMessages();
    w.Clear();
    InvalidateRect(w.hwnd(), nullptr, FALSE);
    PostMessageA(w.hwnd(), WM_USER + 4, 0, 0);
    PostMessageA(w.hwnd(), WM_USER + 5, 0, 0);
    t::PumpMessages();
    auto msgs = w.Messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].message, WM_USER + 4);
    EXPECT_EQ(msgs[1].message, WM_USER + 5);
    EXPECT_EQ(msgs[2].message, WM_PAINT);
}

TEST(MessageQueue, HiddenWindowsGetNoPaint)
{
    TestWindow w;
    InvalidateRect(w.hwnd(), nullptr, TRUE);
    t::PumpMessages(30);
    EXPECT_EQ(w.Count(WM_PAINT), 0);
    ShowWindow(w.hwnd(), SW_SHOW);
    t::PumpMessages(30);
    EXPECT_EQ(w.Count(WM_PAINT), 1);
}

TEST(MessageQueue, InvalidateFromAnotherThreadWakesTheOwner)
{
    TestWindow w;
    ShowWindow(w.hwnd(), SW_SHOW);
    t::PumpMessages();
    w.Clear();
    std::thread other([h = w.hwnd()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        InvalidateRect(h, nullptr, FALSE);
    });
    MSG m;
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);  // would block for ever without the wake
    other.join();
    EXPECT_EQ(m.message, WM_PAINT);
    DispatchMessageA(&m);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, WM_PAINT, WM_PAINT, PM_NOREMOVE));  // BeginPaint validated it
}

TEST(MessageQueue, TimerWithTheSameIdIsReplacedAndKillStopsIt)
{
    TestWindow w;
    ASSERT_EQ(SetTimer(w.hwnd(), 9, 5000, nullptr), 9u);
    ASSERT_EQ(SetTimer(w.hwnd(), 9, 15, nullptr), 9u);  // replaces the 5 s timer
    ASSERT_TRUE(DispatchUntil(WM_TIMER, EndToEndMs));
    EXPECT_EQ(w.CountTimer(9), 1);
    EXPECT_TRUE(KillTimer(w.hwnd(), 9));
    EXPECT_FALSE(KillTimer(w.hwnd(), 9));
    w.Clear();
    t::PumpMessages(60);
    EXPECT_EQ(w.CountTimer(9), 0);
    EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(0x5678), 1, 10, nullptr), 0u);
}

TEST(MessageQueue, ThreadTimerCallsItsProcedure)
{
    static std::atomic<int> calls{0};
    calls = 0;
    UINT_PTR id = SetTimer(nullptr, 0, 10, [](HWND, UINT msg, UINT_PTR, DWORD) {
        if (msg == WM_TIMER)
            ++calls;
    });
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(t::PumpUntil([] { return calls.load() >= 2; }, EndToEndMs));
    EXPECT_TRUE(KillTimer(nullptr, id));
}

TEST(MessageQueue, ATimerMissedManyTimesComesOnce)
{
    TestWindow w;
    SetTimer(w.hwnd(), 1, 10, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // twenty periods pass unseen
    t::PumpMessages();  // everything that is ready now
    EXPECT_EQ(w.CountTimer(1), 1);
    KillTimer(w.hwnd(), 1);
}

// Two timers and four threads invalidating the window as fast as they can:
// paints coalesce (far fewer paints than invalidations, never two without an
// invalidation between them), and neither timer is starved by the paints.
TEST(MessageQueue, TwoTimersAndAFloodOfInvalidationsCoalesce)
{
    TestWindow w;
    ShowWindow(w.hwnd(), SW_SHOW);
    t::PumpMessages();
    // Counted before and after each invalidation. A paint looks at the
    // invalidations done before it validates the window; the next paint is
    // news only if an invalidation begun since then is among those begun.
    std::atomic<long> begun{0};
    std::atomic<long> invalidations{0};
    std::atomic<bool> stop{false};
    std::atomic<long> paintsWithoutNews{0};
    std::atomic<long> doneBeforeLastPaint{-1};
    w.handler = [&](UINT msg, WPARAM, LPARAM, LRESULT*) {
        if (msg == WM_PAINT) {
            if (begun.load() <= doneBeforeLastPaint.load())
                ++paintsWithoutNews;
            doneBeforeLastPaint = invalidations.load();
            ValidateRect(w.hwnd(), nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // painting takes time
            return true;
        }
        return false;
    };
    w.Clear();
    SetTimer(w.hwnd(), 1, 30, nullptr);
    SetTimer(w.hwnd(), 2, 50, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, h = w.hwnd()] {
            while (!stop.load()) {
                ++begun;
                InvalidateRect(h, nullptr, FALSE);
                ++invalidations;
            }
        });
    long long start = t::MonotonicMs();
    t::PumpMessages(600);
    stop = true;
    for (auto& th : threads)
        th.join();
    long long spent = t::MonotonicMs() - start;
    t::PumpMessages();
    KillTimer(w.hwnd(), 1);
    KillTimer(w.hwnd(), 2);

    int paints = w.Count(WM_PAINT);
    EXPECT_GT(invalidations.load(), 10 * paints);
    EXPECT_GE(paints, 2);
    EXPECT_EQ(paintsWithoutNews.load(), 0);
    // Each timer fires, at most once per period (missed periods do not pile up).
    EXPECT_GE(w.CountTimer(1), 3);
    EXPECT_GE(w.CountTimer(2), 2);
    EXPECT_LE(w.CountTimer(1), spent / 30 + 2);
    EXPECT_LE(w.CountTimer(2), spent / 50 + 2);
    // The flood is over: one last paint at most, then the window is quiet.
    w.Clear();
    t::PumpMessages(40);
    EXPECT_EQ(w.Count(WM_PAINT), 0);
}

// A routine of _beginthreadex may run on a system thread that ran an earlier routine:
// it starts with an empty queue and none of the earlier routine's windows.
TEST(MessageQueue, ARoutineOnAReusedThreadStartsWithoutQueueOrWindows)
{
    struct Run {
        std::thread::id system;
        HWND window = nullptr;
        BOOL pending = TRUE;
        BOOL windowSeen = TRUE;
    } first, second;
    auto start = [](Run* run, unsigned (*body)(void*)) {
        std::uintptr_t started = _beginthreadex(nullptr, 0, body, run, 0, nullptr);
        ASSERT_NE(started, 0u);
        auto handle = reinterpret_cast<HANDLE>(started);
        ASSERT_EQ(WaitForSingleObject(handle, 10000), WAIT_OBJECT_0);
        CloseHandle(handle);
    };
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "ZorvanReuseTestWindow";
    RegisterClassExA(&wc);
    SetThreadParkingForTesting(8, 10000);
    start(&first, [](void* raw) -> unsigned {
        auto* run = static_cast<Run*>(raw);
        run->system = std::this_thread::get_id();
        run->window =
            CreateWindowExA(0, "ZorvanReuseTestWindow", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        PostMessageA(run->window, WM_USER + 3, 0, 0);
        PostQuitMessage(4);
        return 0;  // leaves the window and both messages behind
    });
    ASSERT_NE(first.window, nullptr);
    second.window = first.window;
    start(&second, [](void* raw) -> unsigned {
        auto* run = static_cast<Run*>(raw);
        run->system = std::this_thread::get_id();
        MSG m;
        run->pending = PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE);
        run->windowSeen = IsWindow(run->window);
        return 0;
    });
    EXPECT_EQ(second.system, first.system) << "not run on the parked thread";
    EXPECT_FALSE(second.pending);
    EXPECT_FALSE(second.windowSeen);
    EXPECT_FALSE(IsWindow(first.window));
}
