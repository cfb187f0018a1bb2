// An off-screen picture drawn with the layer's own GDI (FreeType text, fills),
// for the parts the backend draws itself: menus, boxes, tooltips, tray icons.
// Owns its memory DC and bitmap; its pixels go to X through a PixelWriter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/gui/Gdi.h"
#include "platform/gui/Surface.h"

namespace win32::gui::x11 {

class Canvas {
public:
    Canvas(int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    HDC dc() const { return dc_; }
    int width() const { return width_; }
    int height() const { return height_; }
    Surface& surface() { return *surface_; }
    void Fill(int x, int y, int w, int h, COLORREF colour);
    void Frame(int x, int y, int w, int h, COLORREF colour);
    // Text in a rectangle with DrawTextA's flags, in the given font and colour.
    void Text(HFONT font, const std::string& text, RECT r, UINT flags, COLORREF colour);

private:
    int width_;
    int height_;
    HDC dc_;
    HBITMAP bitmap_;
    HGDIOBJ old_;
    std::shared_ptr<Surface> surface_;
};

// The face the backend's own UI draws in, at a cell height; owns its handle.
class UiFont {
public:
    explicit UiFont(int height, bool bold = false);
    ~UiFont();
    UiFont(const UiFont&) = delete;
    UiFont& operator=(const UiFont&) = delete;
    HFONT get() const { return font_; }
    // Width and height of one line of text.
    SIZE Measure(const std::string& text) const;
    // Height of text wrapped to width.
    int WrappedHeight(const std::string& text, int width) const;

private:
    HFONT font_;
};

}  // namespace win32::gui::x11
