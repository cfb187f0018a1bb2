#include "platform/gui/x11/Canvas.h"

#include "platform/gui/GdiObjects.h"

namespace win32::gui::x11 {

Canvas::Canvas(int width, int height)
    : width_(std::max(1, width)),
      height_(std::max(1, height)),
      dc_(CreateCompatibleDC(nullptr)),
      bitmap_(CreateCompatibleBitmap(dc_, width_, height_)),
      old_(SelectObject(dc_, bitmap_))
{
    auto object = GdiTable().Find(HandleKey(bitmap_));
    surface_ = std::static_pointer_cast<BitmapObject>(object)->surface;
}

Canvas::~Canvas()
{
    SelectObject(dc_, old_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
}

void Canvas::Fill(int x, int y, int w, int h, COLORREF colour)
{
    HBRUSH brush = CreateSolidBrush(colour);
    RECT r{x, y, x + w, y + h};
    FillRect(dc_, &r, brush);
    DeleteObject(brush);
}

void Canvas::Frame(int x, int y, int w, int h, COLORREF colour)
{
    Fill(x, y, w, 1, colour);
    Fill(x, y + h - 1, w, 1, colour);
    Fill(x, y, 1, h, colour);
    Fill(x + w - 1, y, 1, h, colour);
}

void Canvas::Text(HFONT font, const std::string& text, RECT r, UINT flags, COLORREF colour)
{
    HGDIOBJ old = SelectObject(dc_, font);
    SetTextColor(dc_, colour);
    SetBkMode(dc_, TRANSPARENT);
    DrawTextA(dc_, text.c_str(), -1, &r, flags | DT_NOPREFIX);
    SelectObject(dc_, old);
}

UiFont::UiFont(int height, bool bold)
    : font_(CreateFontA(height, 0, 0, 0, bold ? 700 : 400, 0, 0, 0, SHIFTJIS_CHARSET, 0, 0, 0, 0, "ＭＳ Ｐゴシック"))
{
}

UiFont::~UiFont()
{
    DeleteObject(font_);
}

SIZE UiFont::Measure(const std::string& text) const
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font_);
    SIZE size{0, 0};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    DeleteDC(dc);
    return size;
}

int UiFont::WrappedHeight(const std::string& text, int width) const
{
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font_);
    RECT r{0, 0, width, 0};
    int height = DrawTextA(dc, text.c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
    SelectObject(dc, old);
    DeleteDC(dc);
    return height;
}

}  // namespace win32::gui::x11
