// The application base, the entry point with its three run modes, the two
// message loops and the error box, against the headless backend.
#include <string>
#include <vector>

#include "tests/window/WindowTestSupport.h"
#include "window/GuiApplication.h"
#include "window/Window.h"

namespace {

constexpr win32::UINT QuitRequest = win32::WM_USER + 40;
constexpr win32::UINT Ping = win32::WM_USER + 41;

// Posts the quit message with the exit code it is asked for.
class QuitWindow : public Window {
public:
    static constexpr win32::UINT_PTR Watchdog = 99;
    int pings = 0;
    // Bounds every loop of these tests: a loop that misses its quit request ends anyway.
    void OnTimer(win32::WPARAM id) override
    {
        if (id == Watchdog)
            win32::PostQuitMessage(-99);
    }
    win32::LRESULT OnDefault(win32::UINT m, win32::WPARAM w, win32::LPARAM l) override
    {
        if (m == QuitRequest) {
            win32::PostQuitMessage(static_cast<int>(w));
            return 0;
        }
        if (m == Ping) {
            ++pings;
            return 0;
        }
        return Window::OnDefault(m, w, l);
    }
};

// An application whose steps are recorded; Init opens a window and asks it,
// through the queue, to end the loop with exit code 7.
template <typename Base> class ProbeApplication : public Base {
public:
    int initResult = 1;
    int exitResult = 0;
    int inits = 0;
    int exits = 0;
    bool postQuit = true;
    QuitWindow window;

    int Init() override
    {
        ++inits;
        if (initResult != 0) {
            EXPECT_EQ(window.Create(nullptr), 1);
            win32::SetTimer(window.Handle(), QuitWindow::Watchdog, 10000, nullptr);
            if (postQuit)
                window.Post(QuitRequest, 7, 0);
        }
        return initResult;
    }
    int Exit() override
    {
        ++exits;
        if (window.Handle() != nullptr) {
            // Destroying a plain window posts a quit message; this one is not part of the test.
            win32::DestroyWindow(window.Handle());
            DrainQueue();
        }
        return exitResult;
    }
};

// Idle mode: counts the idle calls, sends a message through the queue in
// between, and ends the loop with exit code 3 at the sixth call.
class IdleApplication : public ProbeApplication<ApplicationBase> {
public:
    std::vector<int> counts;
    int stopAt = 5;
    int idleResult = 1;

    IdleApplication() { postQuit = false; }
    int OnIdle(int idleCount) override
    {
        counts.push_back(idleCount);
        if (idleCount == 2)
            window.Post(Ping, 0, 0);
        if (idleCount == stopAt)
            window.Post(QuitRequest, 3, 0);
        return idleResult;
    }
};

class ApplicationTest : public HeadlessTest { };

char commandLine[] = "any text";

TEST_F(ApplicationTest, ConstructionRecordsTheApplicationAndItsDefaults)
{
    EXPECT_EQ(GetApplication(), nullptr);
    {
        IdleApplication app;
        EXPECT_EQ(GetApplication(), &app);
        EXPECT_EQ(app.runMode.Get(), ApplicationBase::IdleLoopMode);
        EXPECT_EQ(app.title.Length(), 0);
        EXPECT_EQ(app.NormalLogSwitch, 1);
        EXPECT_EQ(app.SystemLogSwitch, 1);
        EXPECT_EQ(app.instance, nullptr);
        EXPECT_EQ(app.commandLine, nullptr);
        EXPECT_EQ(app.process, win32::GetCurrentProcess());
        EXPECT_EQ(app.thread, win32::GetCurrentThread());
        EXPECT_EQ(app.handle, win32::GetCurrentThread());
        EXPECT_EQ(app.threadId, win32::GetCurrentThreadId());
    }
    EXPECT_EQ(GetApplication(), nullptr);
    ProbeApplication<GuiApplication> gui;
    EXPECT_EQ(gui.runMode.Get(), ApplicationBase::MessageLoopMode);
    EXPECT_EQ(gui.OnIdle(0), 1);
}

TEST_F(ApplicationTest, EntryPointWithoutApplicationReturnsZero)
{
    EXPECT_EQ(WinMain(nullptr, nullptr, commandLine, 0), 0);
}

TEST_F(ApplicationTest, MessageLoopEndsOnQuitWithItsExitCode)
{
    ProbeApplication<GuiApplication> app;
    win32::HINSTANCE module = win32::GetModuleHandleA(nullptr);
    EXPECT_EQ(WinMain(module, nullptr, commandLine, win32::SW_SHOW), 7);
    EXPECT_EQ(app.inits, 1);
    EXPECT_EQ(app.exits, 1);
    EXPECT_EQ(app.instance, module);
    EXPECT_EQ(app.previousInstance, nullptr);
    EXPECT_EQ(app.commandLine, commandLine);
    EXPECT_EQ(app.showCommand, win32::SW_SHOW);
}

TEST_F(ApplicationTest, IdleLoopCountsWithoutResetAndEndsOnQuit)
{
    IdleApplication app;
    EXPECT_EQ(WinMain(nullptr, nullptr, commandLine, 0), 3);
    EXPECT_EQ(app.counts, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(app.window.pings, 1);
    EXPECT_EQ(app.exits, 1);
}

TEST_F(ApplicationTest, IdleLoopEndsWhenIdleProcessingSaysSo)
{
    IdleApplication app;
    app.idleResult = 0;
    EXPECT_EQ(WinMain(nullptr, nullptr, commandLine, 0), 0);
    EXPECT_EQ(app.counts, std::vector<int>{0});
    EXPECT_EQ(app.exits, 1);
}

TEST_F(ApplicationTest, FailedInitSkipsTheLoopButRunsExit)
{
    ProbeApplication<GuiApplication> app;
    app.initResult = 0;
    win32::PostQuitMessage(5);  // would end a loop with 5, were one run
    EXPECT_EQ(WinMain(nullptr, nullptr, commandLine, 0), 1) << "a failed start is a failure";
    app.noLoopExitCode = 0;  // an Init that answered and is done
    EXPECT_EQ(WinMain(nullptr, nullptr, commandLine, 0), 0);
    EXPECT_EQ(app.exits, 2);
    win32::MSG message{};
    ASSERT_NE(win32::PeekMessageA(&message, nullptr, 0, 0, win32::PM_REMOVE), 0);
    EXPECT_EQ(message.message, win32::WM_QUIT);
}

TEST_F(ApplicationTest, RunOnceModeReturnsTheExitResult)
{
    IdleApplication app;
    app.runMode.Set(ApplicationBase::RunOnceMode);
    app.exitResult = 42;
    EXPECT_EQ(WinMain(nullptr, nullptr, commandLine, 0), 42);
    EXPECT_EQ(app.counts, std::vector<int>{0});
    EXPECT_EQ(app.inits, 1);
    EXPECT_EQ(app.exits, 1);

    app.initResult = 0;
    app.counts.clear();
    EXPECT_EQ(WinMain(nullptr, nullptr, commandLine, 0), 42);
    EXPECT_TRUE(app.counts.empty());
    EXPECT_EQ(app.exits, 2);
}

TEST_F(ApplicationTest, UnknownRunModeRunsNothing)
{
    IdleApplication app;
    app.runMode.Set(3);
    EXPECT_EQ(WinMain(nullptr, nullptr, commandLine, 0), 0);
    EXPECT_EQ(app.inits, 0);
    EXPECT_EQ(app.exits, 0);
}

TEST_F(ApplicationTest, DefaultInitSetsANoticeTitle)
{
    class Plain : public GuiApplication {
    } app;
    EXPECT_EQ(app.Init(), 1);
    EXPECT_GT(app.title.Length(), 0);
    EXPECT_EQ(app.Exit(), 0);
}

TEST_F(ApplicationTest, MessageBoxCaptionDefaultsToTheTitle)
{
    ProbeApplication<GuiApplication> app;
    app.SetTitle("Title of the application");
    app.ShowMessageBox("one", nullptr, win32::MB_OK);
    app.ShowMessageBox("two", "Own caption", win32::MB_OKCANCEL);
    std::vector<win32::test::BoxRecord> boxes = win32::test::BoxesShown();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].caption, "Title of the application");
    EXPECT_EQ(boxes[0].text, "one");
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_EQ(boxes[1].caption, "Own caption");
    EXPECT_EQ(boxes[1].type, win32::MB_OKCANCEL);
}

struct ReportCase {
    const char* name;
    int condition;
    const char* texts[6];
    const char* shown;  // null: no box
};

TEST_F(ApplicationTest, ReportIfFalseShowsEachTextOnItsOwnLine)
{
    const ReportCase cases[] = {
        {"true condition", 1, {"never", nullptr, nullptr, nullptr, nullptr, nullptr}, nullptr},
        {"one text",
         0,
         {"GetMessage returned an error.", nullptr, nullptr, nullptr, nullptr, nullptr},
         "GetMessage returned an error.\n"},
        {"three texts", 0, {"first", "second", "third", nullptr, nullptr, nullptr}, "first\nsecond\nthird\n"},
        {"null between", 0, {"a", nullptr, "c", nullptr, nullptr, nullptr}, "a\nc\n"},
        {"six texts", 0, {"1", "2", "3", "4", "5", "6"}, "1\n2\n3\n4\n5\n6\n"},
    };
    ProbeApplication<GuiApplication> app;
    app.SetTitle("Caption");
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        win32::test::Reset();
        ReportIfFalse(c.condition, c.texts[0], c.texts[1], c.texts[2], c.texts[3], c.texts[4], c.texts[5]);
        std::vector<win32::test::BoxRecord> boxes = win32::test::BoxesShown();
        if (c.shown == nullptr) {
            EXPECT_TRUE(boxes.empty());
            continue;
        }
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.shown);
        EXPECT_EQ(boxes[0].caption, "Caption");
        EXPECT_EQ(boxes[0].owner, nullptr);
        EXPECT_EQ(boxes[0].type & 0xF0u, win32::MB_ICONERROR);
        EXPECT_EQ(boxes[0].type & win32::MB_TASKMODAL, win32::MB_TASKMODAL);
    }
}

TEST_F(ApplicationTest, ReportIfFalseWithoutApplicationHasAnEmptyCaption)
{
    ReportIfFalse(0, "alone");
    std::vector<win32::test::BoxRecord> boxes = win32::test::BoxesShown();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "alone\n");
    EXPECT_EQ(boxes[0].caption, "");
}

}  // namespace
