// Text: UTF-8 decoding, line layout (line feeds, tab stops, breaking at blanks
// and inside words longer than the width) and glyph drawing. Measuring and
// drawing run through the same layout, so a measured height is the drawn one.
#include <algorithm>
#include <cstring>

#include "platform/gui/GdiObjects.h"

namespace win32 {
namespace gui {

namespace {

constexpr std::uint32_t Replacement = 0xFFFD;

// Decodes UTF-8. A byte that cannot start a sequence, and an overlong or
// out-of-range sequence, give one replacement character per byte; a sequence
// cut short gives one for all its bytes.
void DecodeUtf8(const unsigned char* s, size_t n, std::vector<std::uint32_t>& out)
{
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        int extra;
        std::uint32_t cp, min;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            out.push_back(Replacement);
            ++i;
            continue;
        }
        int k = 1;
        while (k <= extra && i + k < n && (s[i + k] & 0xC0) == 0x80) {
            cp = (cp << 6) | (s[i + k] & 0x3F);
            ++k;
        }
        if (k <= extra) {
            // A cut sequence: one replacement for the lead byte and what followed it.
            out.push_back(Replacement);
            i += static_cast<size_t>(k);
            continue;
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(Replacement);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<size_t>(extra) + 1;
    }
}

bool IsBreak(std::uint32_t cp)
{
    return cp == '\n' || cp == '\r';
}
bool IsBlank(std::uint32_t cp)
{
    return cp == ' ' || cp == '\t';
}

struct Line {
    size_t begin = 0;  // index into the code points
    size_t end = 0;
    int width = 0;  // without the blanks a break swallowed
};

struct Layout {
    std::vector<std::uint32_t> cps;
    std::vector<const Glyph*> glyphs;
    std::vector<int> x;  // pen position of each code point within its line
    std::vector<size_t> underline;  // code points marked by an & prefix
    std::vector<Line> lines;
    std::vector<std::unique_ptr<Glyph>> overflow;
    FaceMetrics metrics;
    int maxWidth = 0;
};

class Layouter {
public:
    Layouter(Layout& l, UINT format, int width) : l_(l), format_(format), width_(width)
    {
        tab_ = 8 * std::max(1, l_.metrics.aveCharWidth);
    }

    void Run()
    {
        size_t n = l_.cps.size();
        l_.x.assign(n, 0);
        size_t i = 0;
        const bool single = format_ & DT_SINGLELINE;
        while (true) {
            size_t end = i;
            while (end < n && (single || !IsBreak(l_.cps[end])))
                ++end;
            Paragraph(i, end);
            if (end >= n)
                break;
            // CR LF is one break; a lone CR or LF is one too.
            i = end + ((l_.cps[end] == '\r' && end + 1 < n && l_.cps[end + 1] == '\n') ? 2 : 1);
            if (i >= n)
                break;  // a final break starts no new line
        }
    }

private:
    int Advance(size_t i, int x) const
    {
        std::uint32_t cp = l_.cps[i];
        if (cp == '\t') {
            if (format_ & DT_EXPANDTABS)
                return (x / tab_ + 1) * tab_ - x;
            return l_.glyphs[i] ? l_.glyphs[i]->advance : 0;
        }
        if ((format_ & DT_SINGLELINE) && IsBreak(cp))
            return 0;
        return l_.glyphs[i] ? l_.glyphs[i]->advance : 0;
    }

    void Emit(size_t begin, size_t end, int width)
    {
        l_.lines.push_back(Line{begin, end, width});
        l_.maxWidth = std::max(l_.maxWidth, width);
    }

    void Paragraph(size_t begin, size_t end)
    {
        const bool wrap = (format_ & DT_WORDBREAK) && !(format_ & DT_SINGLELINE);
        size_t start = begin;
        do {
            int x = 0;
            size_t breakAt = 0;  // end of the line when it breaks at the last blank run (0: none)
            int breakWidth = 0;
            size_t j = start;
            bool broke = false;
            while (j < end) {
                std::uint32_t cp = l_.cps[j];
                int adv = Advance(j, x);
                if (wrap && IsBlank(cp)) {
                    if (j > start && !IsBlank(l_.cps[j - 1])) {
                        breakAt = j;
                        breakWidth = x;
                    }
                    l_.x[j] = x;
                    x += adv;  // blanks may hang past the edge
                    ++j;
                    continue;
                }
                if (wrap && j > start && x + adv > width_) {
                    size_t next;
                    if (breakAt > start) {
                        Emit(start, breakAt, breakWidth);
                        next = breakAt;
                        while (next < end && IsBlank(l_.cps[next]))
                            ++next;
                    } else {
                        Emit(start, j, x);
                        next = j;
                    }
                    start = next;
                    broke = true;
                    break;
                }
                l_.x[j] = x;
                x += adv;
                ++j;
            }
            if (!broke) {
                int w = x;
                if (wrap) {
                    size_t k = end;
                    while (k > start && IsBlank(l_.cps[k - 1]))
                        --k;
                    w = k == end ? x : l_.x[k];
                    if (k == start)
                        w = 0;
                }
                Emit(start, end, w);
                return;
            }
        } while (start < end);
    }

    Layout& l_;
    UINT format_;
    int width_;
    int tab_;
};

// Code points, their glyphs and the lines for text in a face.
bool BuildLayout(const DcState& dc, LPCSTR text, int length, UINT format, int width, Layout& l)
{
    size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    DecodeUtf8(reinterpret_cast<const unsigned char*>(text), n, l.cps);
    if (!(format & DT_NOPREFIX)) {
        // "&&" draws one "&"; "&x" draws x underlined.
        std::vector<std::uint32_t> kept;
        for (size_t i = 0; i < l.cps.size(); ++i) {
            if (l.cps[i] == '&' && i + 1 < l.cps.size()) {
                ++i;
                if (l.cps[i] != '&')
                    l.underline.push_back(kept.size());
            }
            kept.push_back(l.cps[i]);
        }
        l.cps.swap(kept);
    }
    l.glyphs.assign(l.cps.size(), nullptr);
    FontFace* face = dc.font ? dc.font->face.get() : nullptr;
    if (face) {
        l.metrics = face->Metrics();
        face->Lookup(l.cps.data(), l.cps.size(), l.glyphs.data(), l.overflow);
    } else {
        int h = dc.font && dc.font->logfont.lfHeight > 0 ? dc.font->logfont.lfHeight : 16;
        l.metrics = FaceMetrics{h, h * 4 / 5, h - h * 4 / 5, 0, std::max(1, h / 2), h};
    }
    Layouter(l, format, width).Run();
    return true;
}

// bg + (fg - bg) * a / 255 per channel; red and blue share one multiply.
inline std::uint32_t Blend(std::uint32_t bg, std::uint32_t fg, unsigned a)
{
    const std::uint32_t w = a + (a >> 7);  // 0..256
    const std::uint32_t rb = (((fg & 0xFF00FFu) * w + (bg & 0xFF00FFu) * (256 - w)) >> 8) & 0xFF00FFu;
    const std::uint32_t g = (((fg & 0x00FF00u) * w + (bg & 0x00FF00u) * (256 - w)) >> 8) & 0x00FF00u;
    return rb | g;
}

// Draws the laid-out lines with their top-left corner at (left, top).
void Paint(Surface& s, const DcState& dc, const Layout& l, int left, int top, int boxWidth, UINT format, RECT clip)
{
    if (!ClipRect(clip, s.width, s.height))
        return;
    const std::uint32_t fg = PixelFromColour(dc.textColour);
    const std::uint32_t bg = PixelFromColour(dc.bkColour);
    const int lh = l.metrics.cell;
    size_t underline = 0;
    for (size_t k = 0; k < l.lines.size(); ++k) {
        const Line& line = l.lines[k];
        int x0 = left;
        if (format & DT_CENTER)
            x0 += (boxWidth - line.width) / 2;
        else if (format & DT_RIGHT)
            x0 += boxWidth - line.width;
        int y0 = top + static_cast<int>(k) * lh;
        if (dc.bkMode == OPAQUE) {
            RECT box{x0, y0, x0 + line.width, y0 + lh};
            RECT c = box;
            c.left = std::max(c.left, clip.left);
            c.top = std::max(c.top, clip.top);
            c.right = std::min(c.right, clip.right);
            c.bottom = std::min(c.bottom, clip.bottom);
            if (c.left < c.right && c.top < c.bottom)
                FillPixels(s, c, bg);
        }
        const int baseline = y0 + l.metrics.ascent;
        for (size_t i = line.begin; i < line.end; ++i) {
            const Glyph* g = l.glyphs[i];
            std::uint32_t cp = l.cps[i];
            if (g == nullptr || cp == '\t' || IsBreak(cp))
                continue;
            const int gx = x0 + l.x[i] + g->left, gy = baseline - g->top;
            const int xFrom = std::max(0, static_cast<int>(clip.left) - gx);
            const int xTo = std::min(g->width, static_cast<int>(clip.right) - gx);
            const int yFrom = std::max(0, static_cast<int>(clip.top) - gy);
            const int yTo = std::min(g->height, static_cast<int>(clip.bottom) - gy);
            for (int y = yFrom; y < yTo; ++y) {
                std::uint32_t* row = s.Row(gy + y) + gx;
                const std::uint8_t* a = g->alpha.data() + static_cast<size_t>(y) * g->width;
                for (int x = xFrom; x < xTo; ++x) {
                    if (a[x] == 0)
                        continue;
                    row[x] = a[x] == 255 ? fg : Blend(row[x], fg, a[x]);
                }
            }
            while (underline < l.underline.size() && l.underline[underline] < i)
                ++underline;
            if (underline < l.underline.size() && l.underline[underline] == i) {
                int uy = baseline + 1;
                RECT u{x0 + l.x[i], uy, x0 + l.x[i] + g->advance, uy + 1};
                u.left = std::max(u.left, clip.left);
                u.right = std::min(u.right, clip.right);
                if (uy >= clip.top && uy < clip.bottom && u.left < u.right)
                    FillPixels(s, u, fg);
            }
        }
    }
}

}  // namespace

}  // namespace gui

using namespace gui;

int DrawTextA(HDC hdc, LPCSTR text, int length, LPRECT rect, UINT format)
{
    DcState dc;
    if (text == nullptr || rect == nullptr || !SnapshotDC(hdc, &dc))
        return 0;
    if (length == 0 || (length < 0 && text[0] == '\0')) {
        if (format & DT_CALCRECT) {
            rect->right = rect->left;
            rect->bottom = rect->top;
        }
        return 0;
    }
    Layout l;
    const int width = rect->right - rect->left;
    BuildLayout(dc, text, length, format, width, l);
    const int height = static_cast<int>(l.lines.size()) * l.metrics.cell;
    int top = rect->top;
    int result = height;
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER)
            top = rect->top + (rect->bottom - rect->top - height) / 2;
        else if (format & DT_BOTTOM)
            top = rect->bottom - height;
        if (format & (DT_VCENTER | DT_BOTTOM))
            result = top - rect->top + height;
    }
    if (format & DT_CALCRECT) {
        rect->right = rect->left + l.maxWidth;
        rect->bottom = rect->top + height;
        return result;
    }
    if (dc.target) {
        RECT clip = (format & DT_NOCLIP) ? RECT{0, 0, dc.target->width, dc.target->height} : *rect;
        std::lock_guard<std::mutex> lock(dc.target->mutex);
        Paint(*dc.target, dc, l, rect->left, top, width, format, clip);
    }
    return result;
}

BOOL GetTextExtentPoint32A(HDC hdc, LPCSTR text, int length, LPSIZE size)
{
    DcState dc;
    if (text == nullptr || size == nullptr || length < 0 || !SnapshotDC(hdc, &dc))
        return FALSE;
    Layout l;
    BuildLayout(dc, text, length, DT_SINGLELINE | DT_NOPREFIX, 0, l);
    size->cx = l.maxWidth;
    size->cy = l.metrics.cell;
    return TRUE;
}

BOOL TextOutA(HDC hdc, int x, int y, LPCSTR text, int length)
{
    DcState dc;
    if (text == nullptr || length < 0 || !SnapshotDC(hdc, &dc))
        return FALSE;
    if (length == 0)
        return TRUE;
    Layout l;
    BuildLayout(dc, text, length, DT_SINGLELINE | DT_NOPREFIX, 0, l);
    if (dc.target) {
        std::lock_guard<std::mutex> lock(dc.target->mutex);
        Paint(*dc.target, dc, l, x, y, 0, DT_SINGLELINE, RECT{0, 0, dc.target->width, dc.target->height});
    }
    return TRUE;
}

BOOL GetTextMetricsA(HDC hdc, TEXTMETRICA* tm)
{
    DcState dc;
    if (tm == nullptr || !SnapshotDC(hdc, &dc))
        return FALSE;
    Layout l;
    BuildLayout(dc, " ", 1, DT_SINGLELINE, 0, l);
    std::memset(tm, 0, sizeof *tm);
    tm->tmHeight = l.metrics.cell;
    tm->tmAscent = l.metrics.ascent;
    tm->tmDescent = l.metrics.descent;
    tm->tmInternalLeading = l.metrics.internalLeading;
    tm->tmAveCharWidth = l.metrics.aveCharWidth;
    tm->tmMaxCharWidth = l.metrics.maxCharWidth;
    tm->tmWeight = dc.font && dc.font->logfont.lfWeight ? dc.font->logfont.lfWeight : FW_NORMAL;
    tm->tmDigitizedAspectX = tm->tmDigitizedAspectY = 96;
    tm->tmFirstChar = 0x20;
    tm->tmLastChar = 0xFF;
    tm->tmDefaultChar = '?';
    tm->tmBreakChar = ' ';
    tm->tmCharSet = dc.font ? dc.font->logfont.lfCharSet : 0;
    tm->tmPitchAndFamily = dc.font ? dc.font->logfont.lfPitchAndFamily : 0;
    return TRUE;
}

}  // namespace win32
