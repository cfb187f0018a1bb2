#include "platform/gui/x11/FrameScrollBar.h"

#include <algorithm>

namespace win32::gui::x11 {

namespace {

int TopPosition(const ScrollState& s)
{
    return s.max - std::max(static_cast<int>(s.page) - 1, 0);
}

constexpr std::uint32_t Face = 0xD4D0C8, Light = 0xFFFFFF, Shadow = 0x808080, Dark = 0x404040, Track = 0xE8E6E0,
                        Arrow = 0x000000, Disabled = 0xA0A0A0;

struct Painter {
    std::vector<std::uint32_t>& px;
    int width;
    int height;
    void Fill(int x0, int y0, int x1, int y1, std::uint32_t c)
    {
        x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, width), y1 = std::min(y1, height);
        for (int y = y0; y < y1; ++y)
            std::fill(px.begin() + y * width + x0, px.begin() + y * width + x1, c);
    }
    void Button(int y0, int y1, bool sunken)
    {
        Fill(0, y0, width, y1, Face);
        Fill(0, y0, width, y0 + 1, sunken ? Shadow : Light);
        Fill(0, y0, 1, y1, sunken ? Shadow : Light);
        Fill(0, y1 - 1, width, y1, sunken ? Shadow : Dark);
        Fill(width - 1, y0, width, y1, sunken ? Shadow : Dark);
    }
    // A small filled triangle pointing up or down, centred in the button.
    void Triangle(int y0, int y1, bool up, std::uint32_t c, int shift)
    {
        int cx = width / 2 + shift, cy = (y0 + y1) / 2 + shift;
        for (int row = 0; row < 4; ++row) {
            int half = up ? row : 3 - row;
            int y = cy - 2 + row;
            Fill(cx - half, y, cx + half + 1, y + 1, c);
        }
    }
};

}  // namespace

BarLayout LayOutBar(const ScrollState& s, int width, int height)
{
    BarLayout bar;
    bar.width = width;
    bar.height = height;
    bar.arrow = std::min(BarWidth, height / 2);
    const int track = bar.TrackLength();
    const int top = TopPosition(s);
    bar.active = top > s.min && track > 0;
    if (!bar.active)
        return bar;
    const long long range = static_cast<long long>(s.max) - s.min + 1;
    int length = s.page == 0 ? BarWidth : static_cast<int>(track * static_cast<long long>(s.page) / range);
    length = std::clamp(length, std::min(8, track), track);
    const int pos = s.tracking ? s.track : s.pos;
    const long long travel = track - length;
    bar.thumbLength = length;
    // Rounded as PositionForThumb rounds, so that a thumb left where it is drawn keeps its position.
    const long long span = static_cast<long long>(top) - s.min;
    bar.thumbTop =
        bar.TrackTop() + static_cast<int>((travel * (std::clamp(pos, s.min, top) - s.min) + span / 2) / span);
    return bar;
}

BarPart HitBar(const BarLayout& bar, int y)
{
    if (y < 0 || y >= bar.height)
        return BarPart::Nowhere;
    if (y < bar.arrow)
        return BarPart::UpArrow;
    if (y >= bar.height - bar.arrow)
        return BarPart::DownArrow;
    if (!bar.active)
        return BarPart::Nowhere;
    if (y < bar.thumbTop)
        return BarPart::PageUp;
    if (y < bar.thumbTop + bar.thumbLength)
        return BarPart::Thumb;
    return BarPart::PageDown;
}

int PositionForThumb(const ScrollState& s, const BarLayout& bar, int thumbTop)
{
    const int top = TopPosition(s);
    const int travel = bar.TrackLength() - bar.thumbLength;
    if (!bar.active || travel <= 0)
        return s.min;
    const int offset = std::clamp(thumbTop - bar.TrackTop(), 0, travel);
    // Rounded, so that every position can be reached by dragging.
    return s.min +
        static_cast<int>((static_cast<long long>(offset) * (static_cast<long long>(top) - s.min) + travel / 2) /
                         travel);
}

void DrawBar(const BarLayout& bar, BarPart pressed, std::vector<std::uint32_t>& pixels)
{
    pixels.assign(static_cast<size_t>(bar.width) * bar.height, Track);
    Painter p{pixels, bar.width, bar.height};
    const std::uint32_t arrowColour = bar.active ? Arrow : Disabled;
    bool upDown = pressed == BarPart::UpArrow, downDown = pressed == BarPart::DownArrow;
    p.Button(0, bar.arrow, upDown);
    p.Triangle(0, bar.arrow, true, arrowColour, upDown ? 1 : 0);
    p.Button(bar.height - bar.arrow, bar.height, downDown);
    p.Triangle(bar.height - bar.arrow, bar.height, false, arrowColour, downDown ? 1 : 0);
    if (pressed == BarPart::PageUp)
        p.Fill(0, bar.TrackTop(), bar.width, bar.thumbTop, Dark);
    if (pressed == BarPart::PageDown)
        p.Fill(0, bar.thumbTop + bar.thumbLength, bar.width, bar.height - bar.arrow, Dark);
    if (bar.active)
        p.Button(bar.thumbTop, bar.thumbTop + bar.thumbLength, false);
}

}  // namespace win32::gui::x11
