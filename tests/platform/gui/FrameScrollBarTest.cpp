// The layout arithmetic of the scroll bar the X11 backend draws in the frame,
// and the double-click rule of the shared input unit.
#include <gtest/gtest.h>

#include "platform/gui/Input.h"
#include "platform/gui/x11/FrameScrollBar.h"

namespace win32::gui {
namespace {

using x11::BarPart;

ScrollState State(int min, int max, UINT page, int pos)
{
    ScrollState s;
    s.min = min;
    s.max = max;
    s.page = page;
    s.pos = pos;
    s.track = pos;
    return s;
}

TEST(FrameScrollBar, ThumbSizedByThePageAndEveryPositionReachableByDragging)
{
    struct Case {
        int min, max;
        UINT page;
        int height;
    };
    for (const Case& c : {Case{0, 99, 10, 269}, Case{0, 99, 0, 269}, Case{-50, 50, 30, 200}, Case{0, 100000, 50, 600},
                          Case{0, 9, 1, 60}}) {
        const int top = c.max - std::max(static_cast<int>(c.page) - 1, 0);
        for (int pos = c.min; pos <= top; pos += std::max(1, (top - c.min) / 97)) {
            ScrollState s = State(c.min, c.max, c.page, pos);
            x11::BarLayout bar = x11::LayOutBar(s, x11::BarWidth, c.height);
            ASSERT_TRUE(bar.active);
            EXPECT_GE(bar.thumbTop, bar.TrackTop());
            EXPECT_LE(bar.thumbTop + bar.thumbLength, bar.TrackTop() + bar.TrackLength());
            EXPECT_EQ(x11::HitBar(bar, bar.thumbTop + bar.thumbLength / 2), BarPart::Thumb);
            // Where the thumb is drawn for a position gives that position back, when
            // the track has a pixel for each (else the nearest one).
            const int back = x11::PositionForThumb(s, bar, bar.thumbTop);
            if (bar.TrackLength() - bar.thumbLength >= top - c.min)
                EXPECT_EQ(back, pos) << c.max << " page " << c.page;
            else
                EXPECT_LE(std::abs(back - pos), (top - c.min) / (bar.TrackLength() - bar.thumbLength) + 1);
        }
        ScrollState s = State(c.min, c.max, c.page, c.min);
        x11::BarLayout bar = x11::LayOutBar(s, x11::BarWidth, c.height);
        EXPECT_EQ(x11::PositionForThumb(s, bar, -1000), c.min);
        EXPECT_EQ(x11::PositionForThumb(s, bar, 100000), top);
    }
}

TEST(FrameScrollBar, PartsFromTopToBottomAndNothingWhenAllFits)
{
    ScrollState s = State(0, 99, 10, 45);
    x11::BarLayout bar = x11::LayOutBar(s, x11::BarWidth, 269);
    EXPECT_EQ(x11::HitBar(bar, 0), BarPart::UpArrow);
    EXPECT_EQ(x11::HitBar(bar, 16), BarPart::UpArrow);
    EXPECT_EQ(x11::HitBar(bar, 17), BarPart::PageUp);
    EXPECT_EQ(x11::HitBar(bar, bar.thumbTop - 1), BarPart::PageUp);
    EXPECT_EQ(x11::HitBar(bar, bar.thumbTop), BarPart::Thumb);
    EXPECT_EQ(x11::HitBar(bar, bar.thumbTop + bar.thumbLength), BarPart::PageDown);
    EXPECT_EQ(x11::HitBar(bar, 268 - 17), BarPart::PageDown);
    EXPECT_EQ(x11::HitBar(bar, 269 - 17), BarPart::DownArrow);
    EXPECT_EQ(x11::HitBar(bar, 269), BarPart::Nowhere);
    // A page as large as the range: no thumb, the track does nothing.
    x11::BarLayout all = x11::LayOutBar(State(0, 99, 100, 0), x11::BarWidth, 269);
    EXPECT_FALSE(all.active);
    EXPECT_EQ(x11::HitBar(all, 100), BarPart::Nowhere);
    // A bar shorter than two arrows splits its height between them.
    x11::BarLayout tiny = x11::LayOutBar(s, x11::BarWidth, 20);
    EXPECT_EQ(tiny.arrow, 10);
    EXPECT_FALSE(tiny.active);
}

TEST(ClickTracker, SecondPressWithinTimeAndDistanceIsADoubleClick)
{
    struct Case {
        const char* what;
        int button;
        POINT at;
        DWORD after;
        bool doubleClick;
    };
    const int a = 0;
    const Case cases[] = {
        {"quick, same place", 1, {100, 100}, 200, true},
        {"at the time limit", 1, {100, 100}, 500, true},
        {"too late", 1, {100, 100}, 501, false},
        {"a few pixels away", 1, {104, 96}, 100, true},
        {"too far", 1, {105, 100}, 100, false},
        {"other button", 3, {100, 100}, 100, false},
        {"clock wrapped", 1, {100, 100}, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        ClickTracker t;
        EXPECT_FALSE(t.Press(&a, 1, POINT{100, 100}, 1000));
        EXPECT_EQ(t.Press(&a, c.button, c.at, 1000 + c.after), c.doubleClick) << c.what;
    }
    // A third press starts anew; a press on another window does not pair.
    ClickTracker t;
    int b = 0;
    EXPECT_FALSE(t.Press(&a, 1, POINT{0, 0}, 0));
    EXPECT_TRUE(t.Press(&a, 1, POINT{0, 0}, 100));
    EXPECT_FALSE(t.Press(&a, 1, POINT{0, 0}, 200));
    EXPECT_FALSE(t.Press(&b, 1, POINT{0, 0}, 300));
}

}  // namespace
}  // namespace win32::gui
