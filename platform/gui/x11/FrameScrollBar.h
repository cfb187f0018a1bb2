// The vertical scroll bar the layer draws in the frame of a WS_VSCROLL window:
// its layout for a scroll state (arrows, track, a thumb sized by the page), hit
// testing, the position a dragged thumb stands for, and its pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gui/WindowState.h"

namespace win32::gui::x11 {

enum class BarPart { Nowhere, UpArrow, PageUp, Thumb, PageDown, DownArrow };

struct BarLayout {
    int width = 0;
    int height = 0;
    int arrow = 0;  // height of each arrow button
    int thumbTop = 0;  // from the top of the bar
    int thumbLength = 0;
    bool active = false;  // false when everything fits: no thumb, parts do nothing
    int TrackTop() const { return arrow; }
    int TrackLength() const { return height - 2 * arrow; }
};

constexpr int BarWidth = 17;

BarLayout LayOutBar(const ScrollState& s, int width, int height);
BarPart HitBar(const BarLayout& bar, int y);
// The position for a thumb whose top is at thumbTop (clamped to the track).
int PositionForThumb(const ScrollState& s, const BarLayout& bar, int thumbTop);
// width x height pixels (0x00RRGGBB); pressed draws that part sunken.
void DrawBar(const BarLayout& bar, BarPart pressed, std::vector<std::uint32_t>& pixels);

}  // namespace win32::gui::x11
