// A 32-bit pixel buffer: the pixels of a bitmap or of a window's client area.
// Pixels are 0x00RRGGBB. Every access holds the surface's own lock, so drawing
// from several threads at once is safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Types.h"

namespace win32::gui {

constexpr std::uint32_t PixelFromColour(COLORREF c)
{
    return ((c & 0xFFu) << 16) | (c & 0xFF00u) | ((c >> 16) & 0xFFu);
}
constexpr COLORREF ColourFromPixel(std::uint32_t p)
{
    return ((p >> 16) & 0xFFu) | (p & 0xFF00u) | ((p & 0xFFu) << 16);
}

// Bitmaps larger than this are refused: the size must not overflow and a typo
// must not take all memory.
constexpr int MaxSurfaceSide = 16384;

struct Surface {
    Surface(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h, 0x00FFFFFFu) { }
    std::mutex mutex;
    const int width;
    const int height;
    std::vector<std::uint32_t> pixels;
    std::uint32_t* Row(int y) { return pixels.data() + static_cast<size_t>(y) * width; }
};

// Intersects r with 0..w, 0..h; false when nothing is left.
inline bool ClipRect(RECT& r, int w, int h)
{
    if (r.left < 0)
        r.left = 0;
    if (r.top < 0)
        r.top = 0;
    if (r.right > w)
        r.right = w;
    if (r.bottom > h)
        r.bottom = h;
    return r.left < r.right && r.top < r.bottom;
}

// Fills r (already clipped) with one pixel value; the caller holds the lock.
inline void FillPixels(Surface& s, const RECT& r, std::uint32_t pixel)
{
    for (int y = r.top; y < r.bottom; ++y)
        std::fill_n(s.Row(y) + r.left, r.right - r.left, pixel);
}

}  // namespace win32::gui
