// The console's keys, input line and history, driven through the headless
// backend's keyboard and mouse as a user types.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Deadline.h"
#include "tests/window/ConsoleTestSupport.h"

namespace {

namespace t = win32::test;

// Records the lines OnInputLine is given.
class EnteringConsole : public TestConsole {
public:
    std::vector<std::string> entered;
    int OnInputLine(const char* text) override
    {
        entered.push_back(text);
        return 0;
    }
};

class ConsoleInputTest : public ConsoleTest {
protected:
    void Type(ConsoleWindow& console, const std::string& text)
    {
        t::TypeText(console.Handle(), text);
        t::PumpMessages();
    }
    void Press(ConsoleWindow& console, int key)
    {
        t::PressKey(console.Handle(), key);
        t::PumpMessages();
    }
    static std::vector<std::string> History(const ConsoleWindow& console)
    {
        std::vector<std::string> out;
        for (int i = 0; i < console.HistoryCount(); ++i) {
            out.push_back(console.HistoryAt(i));
        }
        return out;
    }
};

TEST_F(ConsoleInputTest, TypingAndEnterLeaveAnOrdinaryLineAndOneHistoryEntry)
{
    EnteringConsole console;
    Open(console, 400, 300);
    Type(console, "abc");
    {
        ScopedLock guard(console);
        ASSERT_NE(console.InputLineId(), 0);
        EXPECT_EQ(console.IdAt(console.LineCount() - 1), console.InputLineId());
        EXPECT_EQ(console.LastText(), "abc");
        EXPECT_EQ(console.LineAt(console.LineCount() - 1)->format.height, 18);
    }
    Press(console, win32::VK_RETURN);
    ScopedLock guard(console);
    EXPECT_EQ(console.LastText(), "abc");
    EXPECT_EQ(console.LineCount(), 2);
    EXPECT_EQ(console.InputLineId(), 0);
    EXPECT_STREQ(console.Input().data, "");
    EXPECT_EQ(History(console), std::vector<std::string>{"abc"});
    EXPECT_EQ(console.entered, std::vector<std::string>{"abc"});
    const TextFormat& format = console.LineAt(1)->format;
    EXPECT_EQ(format.colour, win32::RGB(0, 0, 0));
    EXPECT_EQ(format.height, 18);

    // The next character starts a new input line at the end.
    console.AddLine("from a session");
    t::TypeText(console.Handle(), "d");
    t::PumpMessages();
    EXPECT_EQ(console.LineCount(), 4);
    EXPECT_EQ(console.LastText(), "d");
    EXPECT_EQ(console.IdAt(3), console.InputLineId());
}

TEST_F(ConsoleInputTest, UpAndDownShowTheEntryAtTheCursorThenMoveIt)
{
    TestConsole console;
    Open(console, 400, 300);
    for (const char* line : {"a", "b", "", "a", ""}) {
        Type(console, line);
        Press(console, win32::VK_RETURN);
    }
    ScopedLock guard(console);
    // Entering an equal line moves the older entry to the end.
    EXPECT_EQ(History(console), (std::vector<std::string>{"b", "a", ""}));
    EXPECT_EQ(console.TextAt(console.LineCount() - 1), " ");

    console.AddLine("");
    console.AddLine("");
    for (const char* line : {"c"}) {
        Type(console, line);
        Press(console, win32::VK_RETURN);
    }
    // History b, a, "", c; the cursor on c.
    struct Step {
        int key;
        const char* shown;
    };
    const Step steps[] = {
        {win32::VK_UP, "c"},   {win32::VK_UP, " "},   {win32::VK_UP, "a"},   {win32::VK_UP, "b"},
        {win32::VK_UP, "b"},   {win32::VK_DOWN, "b"}, {win32::VK_DOWN, "a"}, {win32::VK_DOWN, " "},
        {win32::VK_DOWN, "c"}, {win32::VK_DOWN, "c"},
    };
    for (const Step& step : steps) {
        Press(console, step.key);
        EXPECT_EQ(console.LastText(), step.shown) << step.key;
        EXPECT_EQ(console.IdAt(console.LineCount() - 1), console.InputLineId());
    }
}

TEST_F(ConsoleInputTest, EscBackspaceAndWholeCharacters)
{
    TestConsole console;
    Open(console, 400, 300);
    // Backspace on an empty input: nothing, no input line.
    Press(console, win32::VK_BACK);
    {
        ScopedLock guard(console);
        EXPECT_EQ(console.LineCount(), 1);
        EXPECT_EQ(console.InputLineId(), 0);
    }
    // Esc without an input line makes an empty one.
    Press(console, win32::VK_ESCAPE);
    {
        ScopedLock guard(console);
        ASSERT_EQ(console.LineCount(), 2);
        EXPECT_NE(console.InputLineId(), 0);
        EXPECT_EQ(console.LastText(), " ");
    }
    // A character typed as several bytes arrives byte by byte and leaves whole.
    Type(console, "aé日");
    {
        ScopedLock guard(console);
        EXPECT_EQ(console.LastText(), "aé日");
    }
    const char* after[] = {"aé", "a", " ", " "};
    for (const char* shown : after) {
        Press(console, win32::VK_BACK);
        ScopedLock guard(console);
        EXPECT_EQ(console.LastText(), shown);
        EXPECT_STREQ(console.Input().data, std::string(shown) == " " ? "" : shown);
    }
    Type(console, "xyz");
    Press(console, win32::VK_ESCAPE);
    ScopedLock guard(console);
    EXPECT_EQ(console.LastText(), " ");
    EXPECT_STREQ(console.Input().data, "");
    EXPECT_EQ(console.LineCount(), 2);
}

TEST_F(ConsoleInputTest, TabIsTypedAndKeysOfTheTableTypeNothing)
{
    TestConsole console;
    Open(console, 400, 300);
    Type(console, "a\tb");
    for (int key : {win32::VK_F1, win32::VK_F1, win32::VK_PRIOR, win32::VK_NEXT, win32::VK_HOME}) {
        Press(console, key);
    }
    ScopedLock guard(console);
    EXPECT_STREQ(console.Input().data, "a\tb");
}

TEST_F(ConsoleInputTest, F1TogglesFollowingAndHomeGoesToTheEnd)
{
    TestConsole console;
    Open(console, 400, 300);
    for (int i = 0; i < 40; ++i) {
        console.AddLine("line");
    }
    Press(console, win32::VK_PRIOR);
    Press(console, win32::VK_PRIOR);
    int end;
    {
        ScopedLock guard(console);
        end = console.TotalHeight();
        EXPECT_EQ(console.ScrollPosition(), end - 2 * 240);
    }
    Press(console, win32::VK_F1);
    console.AddLine("while not following");
    {
        ScopedLock guard(console);
        EXPECT_EQ(console.followEnd, 0);
        EXPECT_EQ(console.ScrollPosition(), end - 2 * 240);
    }
    Press(console, win32::VK_NEXT);
    Press(console, win32::VK_HOME);
    {
        ScopedLock guard(console);
        EXPECT_EQ(console.ScrollPosition(), console.TotalHeight());
    }
    Press(console, win32::VK_F1);
    Press(console, win32::VK_PRIOR);
    console.AddLine("following again");
    ScopedLock guard(console);
    EXPECT_EQ(console.followEnd, 1);
    EXPECT_EQ(console.ScrollPosition(), console.TotalHeight());
}

TEST_F(ConsoleInputTest, LinesFromAnotherThreadGoAboveTheInputLine)
{
    TestConsole console;
    Open(console, 400, 300);
    Type(console, "typing");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            ScopedLock guard(console);
            console.SetTextFont("ＭＳ Ｐゴシック", 16, win32::RGB(0, 0, 255), 0);
            console.AddLine(("session line " + std::to_string(i)).c_str());
        }
        done = true;
    });
    // Keep typing while the session thread writes.
    for (int i = 0; i < 20; ++i) {
        Type(console, "x");
    }
    t::PumpUntil([&] { return done.load(); }, EndToEndMs);
    writer.join();
    t::PumpMessages();
    ScopedLock guard(console);
    EXPECT_EQ(console.LineCount(), 202);
    EXPECT_EQ(console.LastText(), "typing" + std::string(20, 'x'));
    EXPECT_EQ(console.IdAt(console.LineCount() - 1), console.InputLineId());
    EXPECT_EQ(console.LineAt(console.LineCount() - 1)->format.height, 18);
    EXPECT_EQ(console.TextAt(console.LineCount() - 2), "session line 199");
    EXPECT_EQ(console.LineAt(console.LineCount() - 2)->format.height, 16);
}

TEST_F(ConsoleInputTest, ADoubleClickRecallsTheCommandOfTheLineUnderThePointer)
{
    TestConsole console;
    Open(console, 400, 300);
    console.AddStyledLine("GET http://example.test/ HTTP/1.1", 2, "GET http://example.test/");
    console.AddStyledLine("no command here", 5);
    int commandBottom;
    {
        ScopedLock guard(console);
        commandBottom = 300 - console.LineAt(2)->height;  // client y of that line's bottom
    }
    // A line without a command: nothing changes.
    t::DoubleClick(console.Handle(), 50, 295);
    t::PumpMessages();
    {
        ScopedLock guard(console);
        EXPECT_EQ(console.InputLineId(), 0);
        EXPECT_EQ(console.LineCount(), 3);
    }
    t::DoubleClick(console.Handle(), 50, commandBottom - 5);
    t::PumpMessages();
    ScopedLock guard(console);
    EXPECT_STREQ(console.Input().data, "GET http://example.test/");
    EXPECT_EQ(console.LastText(), "GET http://example.test/");
    EXPECT_EQ(console.IdAt(console.LineCount() - 1), console.InputLineId());
    // Above the oldest line: the oldest line, which has no command.
    EXPECT_EQ(console.RecallCommand(const_cast<ConsoleLine*>(console.LineAt(0))), 0);
}

TEST_F(ConsoleInputTest, AThreadWaitingForALineTakesItInsteadOfTheHandler)
{
    EnteringConsole console;
    Open(console, 400, 300);
    TextString got;
    std::atomic<int> result{-1};
    std::thread reader([&] { result = console.ReadInputLine(got, EndToEndMs); });
    // The reader holds the gate once the plain close reports it.
    ASSERT_TRUE(t::PumpUntil(
        [&] {
            ScopedLock guard(console);
            return console.OnClose() == 0;
        },
        EndToEndMs));
    Type(console, "for the reader");
    Press(console, win32::VK_RETURN);
    reader.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_STREQ(got.data, "for the reader");
    ScopedLock guard(console);
    EXPECT_TRUE(console.entered.empty());
    EXPECT_EQ(console.LastText(), "for the reader");
    EXPECT_EQ(console.InputLineId(), 0);
    EXPECT_EQ(console.OnClose(), 1);

    // Without a reader Enter goes to the handler again.
    Type(console, "next");
    Press(console, win32::VK_RETURN);
    EXPECT_EQ(console.entered, std::vector<std::string>{"next"});
}

}  // namespace
