// End to end on a real X server: the probe's window as a user sees and drives
// it — painted pixels on screen, keys through the input method, clicks and
// double clicks, the scroll bar in the frame, the close button, a resize, and
// the server going away.
#include <gtest/gtest.h>

#include "X11Session.h"

namespace zorvan::x11test {
namespace {

// The probe's window: 400 x 300 outside, at (100, 100); the client is what is
// left of that after the frame (4), the caption (23) and the scroll bar (17).
constexpr int ClientWidth = 400 - 8 - 17;
constexpr int ClientHeight = 300 - 8 - 23;
constexpr std::uint32_t Background = 0x28A05A;

class X11Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
        probe = StartProbe(x, {"notrayicon"});
        ASSERT_TRUE(probe->WaitLine("ready", EndToEndMs, &ready));
        window = x.FindWindow("^Zorvan probe$", EndToEndMs);
        ASSERT_FALSE(window.empty());
        ASSERT_TRUE(probe->WaitLine("paint", EndToEndMs));
        ASSERT_TRUE(x.WindowGeometry(window, &geometry));
    }
    // Puts the pointer over a client position and the keyboard focus on the window.
    void Point(int cx, int cy)
    {
        ASSERT_TRUE(x.Xdo({"mousemove", "--window", window, std::to_string(cx), std::to_string(cy)}));
    }
    std::vector<std::string> Lines(const std::string& until, int timeoutMs = EndToEndMs)
    {
        std::vector<std::string> before = probe->Seen();
        EXPECT_TRUE(probe->WaitLine(until, timeoutMs)) << "no \"" << until << "\"";
        std::vector<std::string> after = probe->Seen();
        return std::vector<std::string>(after.begin() + static_cast<long>(before.size()), after.end());
    }

    XSession x;
    std::unique_ptr<Child> probe;
    std::string ready;
    std::string window;
    Geometry geometry;
};

TEST_F(X11Window, ClientSurfaceAndScrollBarReachTheScreen)
{
    EXPECT_EQ(ready, "ready 1024 768");  // GetSystemMetrics: the server's screen
    EXPECT_EQ(geometry.x, 100);
    EXPECT_EQ(geometry.y, 100);
    EXPECT_EQ(geometry.width, ClientWidth + 17);
    EXPECT_EQ(geometry.height, ClientHeight);
    Screenshot shot;
    ASSERT_TRUE(x.Shot(&shot, OutputPath("x11-window.png")));
    // Mostly the background, with white text in the top lines.
    int background = shot.Count(geometry.x, geometry.y, ClientWidth, ClientHeight, Background);
    EXPECT_GT(background, ClientWidth * ClientHeight * 8 / 10);
    EXPECT_GT(shot.Count(geometry.x, geometry.y, ClientWidth, 40, 0xFFFFFF), 100);
    // The bar beside it: button face at the arrows, the thumb at the top of the track.
    EXPECT_EQ(shot.At(geometry.x + ClientWidth + 3, geometry.y + 12), 0xD4D0C8u);
    EXPECT_EQ(shot.At(geometry.x + ClientWidth + 3, geometry.y + ClientHeight - 3), 0xD4D0C8u);
}

TEST_F(X11Window, KeysArriveAsKeyAndCharacterMessages)
{
    Point(50, 50);
    ASSERT_TRUE(x.Xdo({"windowfocus", "--sync", window}));
    struct Case {
        std::vector<std::string> xdo;
        std::vector<std::string> expected;  // in order, among the probe's lines
    };
    const std::vector<Case> cases = {
        {{"key", "a"}, {"keydown 65", "char 97", "keyup 65"}},
        {{"key", "shift+b"}, {"keydown 66", "char 66"}},
        {{"key", "7"}, {"keydown 55", "char 55"}},
        {{"key", "Return"}, {"keydown 13", "char 13", "keyup 13"}},
        {{"key", "Tab"}, {"keydown 9", "char 9"}},
        {{"key", "Escape"}, {"keydown 27", "char 27"}},
        {{"key", "BackSpace"}, {"keydown 8", "char 8"}},
        {{"key", "F5"}, {"keydown 116", "keyup 116"}},
        {{"key", "F12"}, {"keydown 123"}},
        {{"key", "Next"}, {"keydown 34"}},
        {{"key", "Prior"}, {"keydown 33"}},
        {{"key", "Home"}, {"keydown 36"}},
        {{"key", "End"}, {"keydown 35"}},
        {{"key", "Up"}, {"keydown 38"}},
        {{"key", "Down"}, {"keydown 40"}},
        {{"key", "Left"}, {"keydown 37"}},
        {{"key", "Right"}, {"keydown 39"}},
        // A character no key of the layout types: one key packet, its UTF-8 bytes one by one.
        // xdotool maps a spare key to the character and maps it back after the delay: the
        // delay leaves the program time to read the key while it still types the character,
        // a long one as a busy machine may be slow to read it.
        {{"type", "--delay", "2000", "あ"}, {"char 227", "char 129", "char 130"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> before = probe->Seen();
        ASSERT_TRUE(x.Xdo(c.xdo));
        for (const std::string& line : c.expected)
            EXPECT_TRUE(probe->WaitLine(line, EndToEndMs)) << c.xdo.back() << ": no \"" << line << "\"";
        const bool typesNothing = c.expected.size() == 1 || c.expected[1].rfind("char", 0) != 0;
        if (typesNothing) {
            // Keys that type nothing give no character message.
            std::vector<std::string> after = probe->Seen();
            for (size_t i = before.size(); i < after.size(); ++i)
                EXPECT_NE(after[i].rfind("char", 0), 0u) << c.xdo.back() << " typed " << after[i];
        }
    }
}

TEST_F(X11Window, ClicksAndDoubleClicksInClientCoordinates)
{
    Point(50, 60);
    ASSERT_TRUE(x.Xdo({"click", "1"}));
    EXPECT_TRUE(probe->WaitLine("lbuttondown 50 60", EndToEndMs));
    EXPECT_TRUE(probe->WaitLine("lbuttonup 50 60", EndToEndMs));
    // Far apart in time: two single clicks.
    ASSERT_TRUE(x.Xdo({"sleep", "0.7", "click", "1"}));
    auto lines = Lines("lbuttonup");
    for (const auto& l : lines)
        EXPECT_EQ(l.find("dblclk"), std::string::npos);
    ASSERT_TRUE(x.Xdo({"sleep", "0.7", "click", "--repeat", "2", "--delay", "80", "1"}));
    EXPECT_TRUE(probe->WaitLine("lbuttondown 50 60", EndToEndMs));
    EXPECT_TRUE(probe->WaitLine("lbuttonup", EndToEndMs));
    EXPECT_TRUE(probe->WaitLine("lbuttondblclk 50 60", EndToEndMs));
    EXPECT_TRUE(probe->WaitLine("lbuttonup", EndToEndMs));
    Point(120, 30);
    ASSERT_TRUE(x.Xdo({"click", "3"}));
    EXPECT_TRUE(probe->WaitLine("rbuttondown 120 30", EndToEndMs));
}

TEST_F(X11Window, ScrollBarArrowsTrackThumbAndWheel)
{
    const std::string barX = std::to_string(ClientWidth + 8);
    // Down arrow, then up arrow.
    ASSERT_TRUE(x.Xdo({"mousemove", "--window", window, barX, std::to_string(ClientHeight - 8), "click", "1"}));
    EXPECT_TRUE(probe->WaitLine("vscroll 1 0", EndToEndMs));
    ASSERT_TRUE(x.Xdo({"mousemove", "--window", window, barX, "8", "click", "1"}));
    EXPECT_TRUE(probe->WaitLine("vscroll 0 0", EndToEndMs));
    // The track below the thumb pages down.
    ASSERT_TRUE(x.Xdo({"mousemove", "--window", window, barX, std::to_string(ClientHeight - 40), "click", "1"}));
    EXPECT_TRUE(probe->WaitLine("vscroll 3 0", EndToEndMs));
    // Holding an arrow repeats it: the first step and two repeats, however
    // long a busy machine takes for them, then the button goes up.
    ASSERT_TRUE(x.Xdo({"mousemove", "--window", window, barX, std::to_string(ClientHeight - 8), "mousedown", "1"}));
    ASSERT_TRUE(probe->WaitLine("vscroll 1 0", EndToEndMs));
    ASSERT_TRUE(probe->WaitLine("vscroll 1 0", EndToEndMs));
    ASSERT_TRUE(probe->WaitLine("vscroll 1 0", EndToEndMs));
    ASSERT_TRUE(x.Xdo({"mouseup", "1"}));
    // The wheel: three line steps a notch.
    Point(100, 100);
    ASSERT_TRUE(x.Xdo({"click", "5"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(probe->WaitLine("vscroll 1 0", EndToEndMs));
    ASSERT_TRUE(x.Xdo({"click", "4"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(probe->WaitLine("vscroll 0 0", EndToEndMs));
}

TEST_F(X11Window, DraggingTheThumbTracksThenSetsThePosition)
{
    const std::string barX = std::to_string(ClientWidth + 8);
    // The thumb starts at the top of the track, under the up arrow.
    ASSERT_TRUE(x.Xdo({"mousemove", "--window", window, barX, "22", "mousedown", "1"}));
    ASSERT_TRUE(x.Xdo({"mousemove", "--window", window, barX, "80", "sleep", "0.1"}));
    ASSERT_TRUE(x.Xdo({"mousemove", "--window", window, barX, "140", "sleep", "0.1", "mouseup", "1"}));
    std::string line;
    ASSERT_TRUE(probe->WaitLine("vscroll 5 ", EndToEndMs, &line));
    int first = std::stoi(line.substr(10));
    EXPECT_GT(first, 0);
    ASSERT_TRUE(probe->WaitLine("vscroll 4 ", EndToEndMs, &line));
    int last = std::stoi(line.substr(10));
    EXPECT_GT(last, first);
    EXPECT_LE(last, 90);  // never past max - page + 1
}

TEST_F(X11Window, CloseButtonAndResize)
{
    ASSERT_TRUE(x.Close(window));
    EXPECT_TRUE(probe->WaitLine("close", EndToEndMs));
    ASSERT_TRUE(x.Xdo({"windowsize", window, "517", "300"}));
    EXPECT_TRUE(probe->WaitLine("size 0 500 300", EndToEndMs));
    EXPECT_TRUE(probe->WaitLine("paint", EndToEndMs));
}

TEST_F(X11Window, LostServerEndsTheProgramWithCodeOne)
{
    x.KillServer();
    EXPECT_EQ(probe->Wait(EndToEndMs), 1);
}

}  // namespace
}  // namespace zorvan::x11test
