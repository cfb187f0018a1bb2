// The console's line store, drawing, scrolling and sizing on the headless
// backend: ids, trimming, bottom-anchored painting read back as pixels, the
// scroll-bar model, rewrites and re-wrapping.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/window/ConsoleTestSupport.h"

namespace {

using win32::test::Pixel;

// Colours that AddStyledLine draws with, matched to style numbers by the tests below: 1 is Blue, 2
// Magenta, 3 Red and 5 Green. They are COLORREFs, so they go through Pixel before being compared
// with a captured image.
constexpr win32::COLORREF Blue = win32::RGB(0, 0, 255);
constexpr win32::COLORREF Magenta = win32::RGB(255, 0, 255);
constexpr win32::COLORREF Red = win32::RGB(255, 0, 0);
constexpr win32::COLORREF Green = win32::RGB(0, 160, 0);
// Already in the form of a captured pixel, so it is compared with Image::At directly, without
// Pixel.
constexpr win32::DWORD White = 0xFFFFFF;

// Rows [top, bottom) of the client as last drawn: does any pixel have colour?
bool BandHas(const win32::test::Image& image, int top, int bottom, win32::COLORREF colour)
{
    // The band is clamped to the image, so callers may pass rows that reach past either edge. An
    // empty band has no pixel to match and gives false. The match is exact: a blended shade at the
    // edge of a letter does not count.
    for (int y = std::max(top, 0); y < std::min(bottom, image.height); ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (image.At(x, y) == Pixel(colour)) {
                return true;
            }
        }
    }
    return false;
}

// The counterpart of BandHas for blank areas. One differing pixel is enough to fail, and an empty
// band counts as white, so a wrongly computed band of no rows would pass unnoticed.
bool BandWhite(const win32::test::Image& image, int top, int bottom)
{
    for (int y = std::max(top, 0); y < std::min(bottom, image.height); ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (image.At(x, y) != White) {
                return false;
            }
        }
    }
    return true;
}

class ConsoleWindowTest : public ConsoleTest { };

// Create itself adds the first line and uses up id 1. The other tests build on this: their line
// counts include one extra line, and their own first line has index 1 and id 2.
TEST_F(ConsoleWindowTest, CreateLeavesOneBlankLineInStyleOneAndBlankForEmptyTexts)
{
    TestConsole console;
    EXPECT_EQ(console.LineCount(), 0);
    ASSERT_EQ(console.Create(nullptr), 1);
    EXPECT_FALSE(win32::IsWindowVisible(console.Handle()));
    ScopedLock guard(console);
    ASSERT_EQ(console.LineCount(), 1);
    const ConsoleLine* first = console.LineAt(0);
    EXPECT_STREQ(first->text.data, " ");
    EXPECT_EQ(first->id, 1);
    EXPECT_STREQ(first->format.face.data, "ＭＳ Ｐゴシック");
    EXPECT_EQ(first->format.height, 22);
    EXPECT_EQ(first->format.colour, Blue);
    EXPECT_GT(first->height, 0);
    EXPECT_EQ(console.TotalHeight(), first->height);
    // The scroll position is the content coordinate that lies at the bottom edge of the client,
    // not at the top. The end of the text is therefore position TotalHeight, and 0 puts all lines
    // below the window.
    EXPECT_EQ(console.ScrollPosition(), first->height);

    // The bitmap is as large as the screen.
    win32::BITMAP bitmap{};
    // Asks the memory DC which bitmap is selected into it, since the console's own handle to it is
    // not needed for that.
    win32::GetObjectA(win32::GetCurrentObject(console.MemoryDC(), win32::OBJ_BITMAP), sizeof(bitmap), &bitmap);
    EXPECT_EQ(bitmap.bmWidth, win32::GetSystemMetrics(win32::SM_CXSCREEN));
    EXPECT_EQ(bitmap.bmHeight, win32::GetSystemMetrics(win32::SM_CYSCREEN));

    // Style numbers outside 0 to 10 leave the current format as it is.
    for (int style : {11, -1, 1000}) {
        console.SetTextStyle(style, 1);
        EXPECT_EQ(console.CurrentFormat().colour, Blue);
        EXPECT_EQ(console.CurrentFormat().height, 22);
    }
    // A null text and an empty one are both stored as a single space, like the first line. Index 0
    // is that first line, so these three calls fill indexes 1 to 3.
    console.AddLine(nullptr);
    console.AddLine("");
    console.AddLine("x", "cmd");
    EXPECT_EQ(console.TextAt(1), " ");
    EXPECT_EQ(console.TextAt(2), " ");
    EXPECT_STREQ(console.LineAt(3)->command.data, "cmd");
    EXPECT_STREQ(console.LineAt(1)->command.data, "");
}

// Ids are a 32-bit counter held in an int: after 0x7FFFFFFF they turn negative, and after -1 the
// next would be 0, which is skipped. Numbering then starts over at 1, so an id identifies a line
// only within one round of the counter.
TEST_F(ConsoleWindowTest, IdsCountUpSkipZeroAndWrapToOne)
{
    TestConsole console;
    ASSERT_EQ(console.Create(nullptr), 1);
    EXPECT_EQ(console.AddLine("a"), 2);
    EXPECT_EQ(console.AddStyledLine("b", 3), 3);
    console.nextLineId = 0x7FFFFFFF;
    EXPECT_EQ(console.AddLine("c"), 0x7FFFFFFF);
    EXPECT_EQ(console.AddLine("d"), static_cast<int>(0x80000000u));
    // Moves the counter straight to the last value before the wrap, so that "e" gets -1 and "f"
    // shows that 0 is passed over.
    console.nextLineId = -1;  // every bit set
    EXPECT_EQ(console.AddLine("e"), -1);
    EXPECT_EQ(console.AddLine("f"), 1);
    EXPECT_EQ(console.AddLine("g"), 2);
}

// Trimming happens when a line is added to a store that already holds more than lineLimit lines,
// so the count can reach the limit plus one. It then drops a third of the limit from the old end:
// 2000 / 3 = 666 lines.
TEST_F(ConsoleWindowTest, LogWindowLimitDiscardsAThirdAndKeepsTheViewWhenNotFollowing)
{
    TestConsole console;
    console.lineLimit = 2000;
    Open(console, 500, 300);
    // Adds 2000 lines, so with the blank one there are 2001, ids 1 to 2001, and each number in the
    // text equals the line's id. Nothing has been discarded yet.
    for (int i = 2; i <= 2001; ++i) {
        console.AddLine(("line " + std::to_string(i)).c_str());
    }
    ScopedLock guard(console);
    ASSERT_EQ(console.LineCount(), 2001);

    // Look at older lines, not following: the same text must stay in view.
    console.followEnd = 0;
    console.OnVScroll(win32::SB_TOP, 0, nullptr);
    // A line step is a tenth of the client height, 30 pixels here, so this ends at position 30000,
    // well short of the end at 2001 * 22 = 44022.
    for (int i = 0; i < 1000; ++i) {
        console.OnVScroll(win32::SB_LINEDOWN, 0, nullptr);
    }
    int position = console.ScrollPosition();
    int bottomIndex = 0;
    // Finds the line that crosses or touches the bottom edge. With lines of 22 pixels it is index
    // 1363, whose lower edge is at 1364 * 22 = 30008. The loop ends because the position is no
    // greater than the total height.
    while (console.LineBottom(bottomIndex) < position) {
        ++bottomIndex;
    }
    int anchorId = console.IdAt(bottomIndex);
    // The client row of that line's lower edge: 300 - 30000 + 30008 = 308, that is 8 pixels below
    // the window.
    int anchorOffset = console.Height() - position + console.LineBottom(bottomIndex);
    // Indexes 0 to 665 are about to be discarded; the anchor must not be among them or there would
    // be nothing to compare afterwards.
    ASSERT_GT(bottomIndex, 666);

    console.AddLine("line 2002");
    // 2001 - 666 + 1 = 1336 lines, and the oldest one left has id 667.
    EXPECT_EQ(console.LineCount(), 1336);
    EXPECT_EQ(console.IdAt(0), 667);
    EXPECT_EQ(console.LastText(), "line 2002");
    int index = console.IndexOf(anchorId);
    ASSERT_GE(index, 0);
    // The position must have gone down by exactly the height of the discarded lines, otherwise the
    // text in view would jump.
    EXPECT_EQ(console.Height() - console.ScrollPosition() + console.LineBottom(index), anchorOffset);
    // The total is a stored figure, not a sum made on request, so it is checked against the lines
    // here and in later tests to catch a change that adjusts one but not the other.
    int sum = 0;
    for (int i = 0; i < console.LineCount(); ++i) {
        sum += console.LineAt(i)->height;
    }
    EXPECT_EQ(console.TotalHeight(), sum);
}

// Leaves lineLimit untouched, so that the default of the plain console is what is tested: 3000
// added lines and the blank one.
TEST_F(ConsoleWindowTest, WithoutALimitEveryLineStays)
{
    TestConsole console;
    ASSERT_EQ(console.Create(nullptr), 1);
    for (int i = 0; i < 3000; ++i) {
        console.AddLine("x");
    }
    ScopedLock guard(console);
    EXPECT_EQ(console.LineCount(), 3001);
}

TEST_F(ConsoleWindowTest, ThreeShortLinesSitAtTheBottomNewestLowestEachInItsColour)
{
    TestConsole console;
    Open(console, 400, 300);
    console.AddStyledLine("magenta line", 2);
    console.AddStyledLine("red line", 3);
    console.AddStyledLine("green line", 5);
    Paint(console);
    win32::test::Image image = win32::test::CaptureClient(console.Handle());
    ASSERT_EQ(image.width, 400);
    ASSERT_EQ(image.height, 300);

    ScopedLock guard(console);
    ASSERT_EQ(console.LineCount(), 4);
    // Works upwards from the bottom edge, because the newest line ends at row 300 and each older
    // one sits directly on top of the next. Whatever is left above tops[0] has no line and must be
    // white.
    int bottom = 300;
    int tops[4];
    for (int i = 3; i >= 0; --i) {
        tops[i] = bottom - console.LineAt(i)->height;
        bottom = tops[i];
    }
    EXPECT_TRUE(BandWhite(image, 0, tops[0]));
    EXPECT_TRUE(BandWhite(image, tops[0], tops[1]));  // the first blank line
    EXPECT_TRUE(BandHas(image, tops[1], tops[2], Magenta));
    EXPECT_TRUE(BandHas(image, tops[2], tops[3], Red));
    EXPECT_TRUE(BandHas(image, tops[3], 300, Green));
    // Each colour must also be absent from the other lines' bands, which shows that a line does
    // not paint beyond its own rows.
    EXPECT_FALSE(BandHas(image, tops[1], tops[2], Green));
    EXPECT_FALSE(BandHas(image, tops[3], 300, Magenta));
    // The margins stay white.
    for (int y = 0; y < 300; ++y) {
        // Lines are laid out two pixels narrower than the client (398 of 400, as measuredWidth
        // shows in a later test), which leaves the outermost column on each side free.
        EXPECT_EQ(image.At(0, y), White);
        EXPECT_EQ(image.At(399, y), White);
    }
}

TEST_F(ConsoleWindowTest, ScrollStepsTopAndThumb)
{
    TestConsole console;
    // A height of 305 tells apart roundings that 300 would hide: a line step is 305 / 10 = 30,
    // while a page is four fifths of the height, 244, and not eight line steps, 240.
    Open(console, 400, 305);
    for (int i = 0; i < 40; ++i) {
        console.AddStyledLine(("line " + std::to_string(i)).c_str(), 2);
    }
    ScopedLock guard(console);
    const int end = console.TotalHeight();
    ASSERT_EQ(console.ScrollPosition(), end);
    EXPECT_EQ(console.ScrollBarPos(), end);
    EXPECT_EQ(console.pageStep, 244);

    struct Step {
        int code;
        int expected;
    };
    // The steps build on one another: each expected value starts from the position the previous
    // step left, so the order matters. Moves past either end stop there, as the second SB_PAGEDOWN
    // and the SB_LINEUP at 0 show. SB_THUMBPOSITION and the unknown code 99 leave the position
    // alone.
    const Step steps[] = {
        {win32::SB_LINEUP, end - 30},   {win32::SB_LINEUP, end - 60},
        {win32::SB_LINEDOWN, end - 30}, {win32::SB_PAGEUP, end - 30 - 244},
        {win32::SB_PAGEDOWN, end - 30}, {win32::SB_PAGEDOWN, end},
        {win32::SB_THUMBPOSITION, end}, {win32::SB_TOP, 0},
        {win32::SB_LINEUP, 0},          {win32::SB_LINEDOWN, 30},
        {win32::SB_BOTTOM, end},        {99, end},
    };
    for (const Step& step : steps) {
        console.OnVScroll(step.code, 0, nullptr);
        EXPECT_EQ(console.ScrollPosition(), step.expected) << "code " << step.code;
        EXPECT_EQ(console.ScrollBarPos(), step.expected) << "code " << step.code;
    }
    // Unlike SB_THUMBPOSITION, SB_THUMBTRACK does move the view, to the position passed with it.
    console.OnVScroll(win32::SB_THUMBTRACK, 123, nullptr);
    EXPECT_EQ(console.ScrollPosition(), 123);
    // Scrolling away from the end does not switch following off; followEnd is a separate setting,
    // so the next added line would bring the view back down.
    EXPECT_EQ(console.followEnd, 1);
}

// A WM_VSCROLL message carries only 16 bits of thumb position, in which 70000 would arrive as
// 4464. The view reaches 70000 only if the full position is obtained another way.
TEST_F(ConsoleWindowTest, DraggingTheThumbReachesPositionsBeyondSixteenBits)
{
    TestConsole console;
    Open(console, 400, 300);
    for (int i = 0; i < 4000; ++i) {
        console.AddStyledLine("line", 2);
    }
    {
        ScopedLock guard(console);
        // 4001 lines of 22 pixels make 88022, so 70000 is a reachable position and is not cut back
        // to the end.
        ASSERT_GT(console.TotalHeight(), 80000);
    }
    win32::test::ScrollThumbDrag(console.Handle(), 70000);
    win32::test::PumpMessages();
    {
        ScopedLock guard(console);
        EXPECT_EQ(console.ScrollPosition(), 70000);
    }
    // Letting go of the thumb must leave both the view and the scroll bar where the drag put them.
    win32::test::ScrollThumbRelease(console.Handle(), 70000);
    win32::test::PumpMessages();
    ScopedLock guard(console);
    EXPECT_EQ(console.ScrollPosition(), 70000);
    EXPECT_EQ(console.ScrollBarPos(), 70000);
}

TEST_F(ConsoleWindowTest, TopShowsAllWhiteAndLineDownShowsTheTopOfTheOldestLine)
{
    TestConsole console;
    Open(console, 400, 300);
    console.AddStyledLine("magenta line", 2);
    win32::test::ScrollBarClick(console.Handle(), win32::SB_TOP);
    Paint(console);
    win32::test::Image image = win32::test::CaptureClient(console.Handle());
    EXPECT_TRUE(BandWhite(image, 0, 300));

    // Through the window's own scroll bar: a tenth of the height.
    console.AddStyledLine("red line", 3);
    win32::test::ScrollBarClick(console.Handle(), win32::SB_TOP);
    win32::test::ScrollBarClick(console.Handle(), win32::SB_LINEDOWN);
    win32::test::ScrollBarClick(console.Handle(), win32::SB_LINEDOWN);
    Paint(console);
    image = win32::test::CaptureClient(console.Handle());
    ScopedLock guard(console);
    // Adding the red line had brought the view to the end again, so it is SB_TOP and two steps of
    // 30 that give 60. The content then starts at client row 240: the blank line takes rows 240 to
    // 262 and the coloured text begins below it.
    EXPECT_EQ(console.ScrollPosition(), 60);
    // The 22-pixel blank line and then 38 pixels of the magenta one.
    EXPECT_TRUE(BandWhite(image, 0, 300 - 60 + 22));
    EXPECT_TRUE(BandHas(image, 300 - 60 + 22, 300, Magenta));
}

// A rewrite keeps the line's id, place and format but measures it again, and while followEnd is
// set the view moves to the rewritten line instead of the end of the text.
TEST_F(ConsoleWindowTest, ARewriteWhileFollowingBringsTheLineToTheBottomEdge)
{
    TestConsole console;
    Open(console, 400, 300);
    int old = console.AddStyledLine("statistics 0%", 5);
    for (int i = 0; i < 30; ++i) {
        console.AddStyledLine("later", 2);
    }
    // 40 words come to 439 characters, far too wide for one row of this window, so the line must
    // wrap and grow. That makes the total height change as well.
    std::string longer = Repeat("statistics", 40);
    EXPECT_EQ(console.ReplaceLineText(old, longer.c_str()), old);
    ScopedLock guard(console);
    int index = console.IndexOf(old);
    ASSERT_EQ(index, 1);
    EXPECT_EQ(console.TextAt(index), longer);
    EXPECT_GT(console.LineAt(index)->height, 22);
    EXPECT_EQ(console.ScrollPosition(), console.LineBottom(index));
    EXPECT_EQ(console.ScrollBarPos(), console.LineBottom(index));
    int sum = 0;
    for (int i = 0; i < console.LineCount(); ++i) {
        sum += console.LineAt(i)->height;
    }
    EXPECT_EQ(console.TotalHeight(), sum);
    EXPECT_EQ(console.LineAt(index)->format.colour, Green);

    // The next added line brings the view back to the end.
    console.AddLine("next");
    EXPECT_EQ(console.ScrollPosition(), console.TotalHeight());
}

TEST_F(ConsoleWindowTest, ARewriteOfADiscardedIdChangesNothing)
{
    TestConsole console;
    console.lineLimit = 9;
    ASSERT_EQ(console.Create(nullptr), 1);
    int gone = console.AddLine("statistics");
    for (int i = 0; i < 10; ++i) {
        console.AddLine(("line " + std::to_string(i)).c_str());
    }
    ScopedLock guard(console);
    ASSERT_EQ(console.IndexOf(gone), -1);
    std::vector<std::string> before;
    for (int i = 0; i < console.LineCount(); ++i) {
        before.push_back(console.TextAt(i));
    }
    int total = console.TotalHeight();
    int position = console.ScrollPosition();
    // Zero can stand for "no such line" because the id counter skips it.
    EXPECT_EQ(console.ReplaceLineText(gone, "rewritten"), 0);
    EXPECT_EQ(console.ReplaceLineAtEnd(gone, "rewritten"), 0);
    EXPECT_EQ(console.RemoveLine(gone, nullptr), 0);
    std::vector<std::string> after;
    for (int i = 0; i < console.LineCount(); ++i) {
        after.push_back(console.TextAt(i));
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(console.TotalHeight(), total);
    EXPECT_EQ(console.ScrollPosition(), position);
}

TEST_F(ConsoleWindowTest, ANarrowerWindowReWrapsAndKeepsTheAnchorAtTheBottomEdge)
{
    TestConsole console;
    Open(console, 600, 300);
    std::string text = Repeat("wrapping words", 12);
    for (int i = 0; i < 30; ++i) {
        // The two alternating styles and the long text give lines of several rows, so the narrower
        // width really changes their heights.
        console.AddStyledLine((std::to_string(i) + " " + text).c_str(), i % 2 == 0 ? 2 : 5);
    }
    int anchorId;
    int anchorOffset;
    {
        ScopedLock guard(console);
        console.followEnd = 0;
        // Seven pages of 240 pixels take the view well away from the end, where keeping the anchor
        // and jumping to the end give different results.
        for (int i = 0; i < 7; ++i) {
            console.OnVScroll(win32::SB_PAGEUP, 0, nullptr);
        }
        int index = 0;
        while (console.LineBottom(index) < console.ScrollPosition()) {
            ++index;
        }
        anchorId = console.IdAt(index);
        anchorOffset = console.LineBottom(index) - console.ScrollPosition();
        // If the anchor ended exactly on the bottom edge already, the check after resizing could
        // not tell whether its lower edge had been moved there.
        ASSERT_GT(anchorOffset, 0);  // the anchor reaches below the bottom edge
    }
    int wideTotal = console.TotalHeight();
    win32::test::ResizeClient(console.Handle(), 300, 300);
    win32::test::PumpMessages();
    ScopedLock guard(console);
    EXPECT_GT(console.TotalHeight(), wideTotal);
    int index = console.IndexOf(anchorId);
    // Re-wrapping differs from trimming here: the old offset is not kept, since the line's height
    // has changed, and the anchor's lower edge is placed on the bottom edge of the window instead.
    EXPECT_EQ(console.ScrollPosition(), console.LineBottom(index));
    EXPECT_EQ(console.ScrollBarPos(), console.ScrollPosition());
    int sum = 0;
    for (int i = 0; i < console.LineCount(); ++i) {
        // The width used for layout is the client width less two pixels, 300 - 2. Each line must
        // have been measured again, including those out of view.
        EXPECT_EQ(console.LineAt(i)->measuredWidth, 298);
        sum += console.LineAt(i)->height;
    }
    EXPECT_EQ(console.TotalHeight(), sum);
}

TEST_F(ConsoleWindowTest, ATallerWindowMeasuresNothingAndTinySizesChangeNothing)
{
    TestConsole console;
    Open(console, 400, 300);
    console.AddStyledLine(Repeat("words", 60).c_str(), 2);
    int total;
    int position;
    {
        ScopedLock guard(console);
        // One line step above the end makes the position differ from the total height, so a resize
        // that wrongly jumped to the end would be noticed.
        console.followEnd = 0;
        console.OnVScroll(win32::SB_LINEUP, 0, nullptr);
        total = console.TotalHeight();
        position = console.ScrollPosition();
        // A height no measuring gives: summing the lines again would show it.
        const_cast<ConsoleLine*>(console.LineAt(1))->height = 999;
    }
    // Hidden, so that no paint stores heights of its own.
    console.Hide();
    struct Size {
        int w;
        int h;
    };
    // The first size changes only the height, which needs no new layout. The others are too narrow
    // or have no height and must be ignored. The last one returns to width 400, which must still
    // count as the width the lines were measured at, or the 999 would be overwritten.
    for (Size size : {Size{400, 600}, Size{4, 600}, Size{3, 10}, Size{400, 0}}) {
        ASSERT_TRUE(win32::test::ResizeClient(console.Handle(), size.w, size.h));
        win32::test::PumpMessages();
        ScopedLock guard(console);
        EXPECT_EQ(console.TotalHeight(), total) << size.w << " x " << size.h;
        EXPECT_EQ(console.ScrollPosition(), position) << size.w << " x " << size.h;
        EXPECT_EQ(console.LineAt(1)->height, 999) << size.w << " x " << size.h;
    }
}

// This kind of console outlives its close button: the window is hidden but not destroyed, so its
// handle and lines can be used again by a later Show.
TEST_F(ConsoleWindowTest, MainWindowHidesOnCloseAndOnMinimiseKeepingItsLines)
{
    TestMainConsole console;
    EXPECT_EQ(console.lineLimit, 20000);
    Open(console, 400, 300);
    console.AddLine("kept");
    win32::test::PressCloseButton(console.Handle());
    win32::test::PumpMessages();
    EXPECT_TRUE(win32::IsWindow(console.Handle()));
    EXPECT_FALSE(win32::IsWindowVisible(console.Handle()));

    // The window has to be visible again first, otherwise the check after minimising would pass
    // because of the earlier close.
    console.Show(win32::SW_SHOW);
    win32::test::PumpMessages();
    ASSERT_TRUE(win32::IsWindowVisible(console.Handle()));
    win32::test::Iconify(console.Handle());
    win32::test::PumpMessages();
    EXPECT_TRUE(win32::IsWindow(console.Handle()));
    EXPECT_FALSE(win32::IsWindowVisible(console.Handle()));
    ScopedLock guard(console);
    EXPECT_EQ(console.LineCount(), 2);
    EXPECT_EQ(console.LastText(), "kept");

    win32::LONG_PTR style = win32::GetWindowLongPtrA(console.Handle(), win32::GWL_STYLE);
    // The window has neither a minimise nor a maximise box, yet it must still handle being
    // minimised, as Iconify does above.
    EXPECT_EQ(style & (win32::WS_MINIMIZEBOX | win32::WS_MAXIMIZEBOX), 0);
    EXPECT_NE(style & win32::WS_VSCROLL, 0);
}

// Minimised, the client is 0 x 0 and lines added then are measured at that
// width; restored at the old width, they must be laid out again like the rest.
TEST_F(ConsoleWindowTest, LinesAddedWhileMinimisedAreLaidOutWhenRestored)
{
    TestMainConsole console;
    Open(console, 400, 300);
    for (int i = 0; i < 20; ++i) {
        console.AddStyledLine(("before " + std::to_string(i)).c_str(), 2);
    }
    win32::test::Iconify(console.Handle());
    win32::test::PumpMessages();
    ASSERT_FALSE(win32::IsWindowVisible(console.Handle()));
    for (int i = 0; i < 5; ++i) {
        console.AddStyledLine(("while minimised " + std::to_string(i)).c_str(), 5);
    }
    // As the log window does on a double click of its tray icon.
    console.Show(win32::SW_SHOW);
    win32::test::PumpMessages();
    Paint(console);
    ASSERT_EQ(console.Width(), 400);
    ASSERT_EQ(console.Height(), 300);
    win32::test::Image image = win32::test::CaptureClient(console.Handle());
    ScopedLock guard(console);
    int sum = 0;
    for (int i = 0; i < console.LineCount(); ++i) {
        // The width comes back to the 400 it had before, so comparing window widths would suggest
        // that nothing is to be done. Checking each line finds those still measured at the
        // minimised width.
        EXPECT_EQ(console.LineAt(i)->measuredWidth, 398) << i;
        EXPECT_EQ(console.LineAt(i)->height, 22) << i;
        sum += console.LineAt(i)->height;
    }
    EXPECT_EQ(console.TotalHeight(), sum);
    // 26 lines of 22 pixels make 572, more than the window holds, so the view must be at the end
    // for the newest line to show.
    EXPECT_EQ(console.ScrollPosition(), sum);
    // The newest line at the bottom edge, in its colour.
    EXPECT_TRUE(BandHas(image, 300 - 22, 300, Green));
    // The five green lines fill the lowest 110 rows, so the sixth band from the bottom, rows 168
    // to 190, holds "before 19".
    EXPECT_TRUE(BandHas(image, 300 - 6 * 22, 300 - 5 * 22, Magenta));
}

// In contrast to the main console, the close button does nothing here, and the window keeps the
// full overlapped style, including the minimise and maximise boxes.
TEST_F(ConsoleWindowTest, APlainConsoleStaysOpenOnClose)
{
    TestConsole console;
    Open(console, 400, 300);
    win32::test::PressCloseButton(console.Handle());
    win32::test::PumpMessages();
    EXPECT_TRUE(win32::IsWindowVisible(console.Handle()));
    win32::LONG_PTR style = win32::GetWindowLongPtrA(console.Handle(), win32::GWL_STYLE);
    EXPECT_EQ(style & (win32::WS_OVERLAPPEDWINDOW | win32::WS_VSCROLL),
              static_cast<win32::LONG_PTR>(win32::WS_OVERLAPPEDWINDOW | win32::WS_VSCROLL));
    win32::WNDCLASSEXA info{};
    // The Win32 call expects the structure's size to be filled in beforehand.
    info.cbSize = sizeof(info);
    EXPECT_TRUE(win32::GetClassInfoExA(nullptr, "Zorvan Teskel's Console Window Ver 1.00", &info));
}

}  // namespace

namespace {

// Sixteen session threads add, rewrite and (through a small limit) discard
// lines while the GUI thread paints and resizes: the store stays whole.
TEST_F(ConsoleWindowTest, SessionThreadsWriteWhileTheGuiThreadPaints)
{
    TestConsole console;
    // Each session adds 40 of its 60 lines and uses the other turns for rewrites, so 640 additions
    // meet this limit and trimming happens again and again during the run.
    console.lineLimit = 60;
    Open(console, 500, 300);
    constexpr int Threads = 16;
    constexpr int LinesEach = 60;
    std::atomic<int> finished{0};
    std::vector<std::thread> sessions;
    for (int s = 0; s < Threads; ++s) {
        // The session number is captured by value because the loop goes on changing s while the
        // thread runs.
        sessions.emplace_back([&console, &finished, s] {
            int statistics = 0;
            for (int i = 0; i < LinesEach; ++i) {
                std::string text = std::string("<").append(std::to_string(s)) + "> → line " + std::to_string(i);
                if (i % 3 == 2 && statistics != 0) {
                    // Often already discarded by trimming: must change nothing then.
                    console.ReplaceLineText(statistics, (text + " 100%").c_str());
                    continue;
                }
                // The current font belongs to the console, not to a thread. Holding the lock over
                // both calls keeps another session from setting its own colour between them, which
                // would give this line the wrong one.
                ScopedLock guard(console);
                console.SetTextFont("ＭＳ Ｐゴシック", 16, win32::RGB(s * 15, 0, 255 - s * 15), 0);
                int id = console.AddLine(text.c_str());
                if (i % 3 == 0) {
                    statistics = id;
                }
            }
            ++finished;
        });
    }
    int size = 0;
    // The GUI thread goes on painting and pumping messages until each session has counted itself
    // as finished, and only then joins them, so it is not blocked in join while they still write.
    while (finished.load() < Threads) {
        Paint(console);
        // Every tenth pass switches the width between 350 and 500, which makes all lines wrap anew
        // while sessions are adding and discarding.
        if (++size % 10 == 0) {
            win32::test::ResizeClient(console.Handle(), size % 20 == 0 ? 500 : 350, 300);
        }
        win32::test::PumpMessages();
    }
    for (std::thread& session : sessions) {
        session.join();
    }
    // The last action of a session may have been a rewrite, which leaves the view at that line.
    // One more added line brings it to the end, as the last check requires.
    console.AddLine("the end");
    win32::test::PumpMessages();
    ScopedLock guard(console);
    // The limit plus one, since trimming comes before the new line is added.
    EXPECT_LE(console.LineCount(), 61);
    int sum = 0;
    std::set<int> ids;
    for (int i = 0; i < console.LineCount(); ++i) {
        sum += console.LineAt(i)->height;
        ids.insert(console.IdAt(i));
    }
    EXPECT_EQ(console.TotalHeight(), sum);
    // A set drops duplicates, so equal sizes mean that no two threads were given the same id.
    EXPECT_EQ(static_cast<int>(ids.size()), console.LineCount());
    EXPECT_EQ(console.ScrollPosition(), console.TotalHeight());
}

// Pictures for a person to look at: every style, Japanese and Latin text,
// wrapped lines, at the end and scrolled up.
TEST_F(ConsoleWindowTest, WritesPicturesOfEveryStyle)
{
    TestConsole console;
    Open(console, 640, 480);
    const char* samples[] = {
        "style 0: 入力行の書体 — the input line's face",
        "style 1: Zorvan's Log Window    Ver 1.10",
        "style 2: マゼンタの行 magenta",
        "style 3: /home/user/Zorvan Teskel's console log - 1999-12-31 23-59-58.log : Save text failed.",
        "style 4: 大きな赤い文字 large red",
        "style 5: /home/user/Zorvan Teskel's console log - 1999-12-31 23-59-58.log : Save text success.",
        "style 6: オリーブ olive",
        "style 7: 0000:0000 48 65 6C 6C 6F 00                               Hello.",
        "style 8: オレンジ orange",
        "style 9: 薄い青 light blue",
        "style 10: 紫の行 violet",
    };
    // The index into samples is also the style number, so the array must keep one entry for each
    // style from 0 to 10, in that order.
    for (int style = 0; style < 11; ++style) {
        console.AddStyledLine(samples[style], style);
    }
    {
        ScopedLock guard(console);
        for (int i = 0; i < 6; ++i) {
            console.SetTextFont("ＭＳ Ｐゴシック", 16, win32::RGB(0, 0, 255), 0);
            std::string line = std::string("<").append(std::to_string(i + 1)) +
                "> → GET http://www.example.test/path/to/a/rather/long/resource/name.html?query=1 "
                "HTTP/1.1 長い行は窓の幅で折り返されます。日本語とLatinが混ざった行も単語の境目で折り返す。";
            console.AddLine(line.c_str());
        }
        console.SetTextFont("ＭＳ Ｐゴシック", 16, win32::RGB(255, 0, 0), 0);
        console.AddLine("<7> ← 1234567 / 2345678 bytes  52.6%  12.34 KByte/Sec\tafter a tab");
    }
    Paint(console);
    const std::string end = std::string(ZORVAN_TEST_OUTPUT_DIR) + "/console-end.png";
    EXPECT_TRUE(win32::test::WriteClientPng(console.Handle(), end.c_str()));
    for (int i = 0; i < 4; ++i) {
        win32::test::ScrollBarClick(console.Handle(), win32::SB_LINEUP);
    }
    Paint(console);
    const std::string up = std::string(ZORVAN_TEST_OUTPUT_DIR) + "/console-scrolled-up.png";
    EXPECT_TRUE(win32::test::WriteClientPng(console.Handle(), up.c_str()));
    ScopedLock guard(console);
    // Four line steps of a tenth of the height, 480 / 10 = 48 pixels each, place the second
    // picture 192 pixels above the end.
    EXPECT_EQ(console.ScrollPosition(), console.TotalHeight() - 4 * 48);
}

}  // namespace
