// GDI objects behind the handles: bitmaps (shared surfaces), brushes, pens,
// fonts and device contexts, all in one table so that any HGDIOBJ can be
// checked for its kind. A DC records what is selected into it; drawing takes a
// snapshot of that state under the DC's lock and then draws under the target
// surface's lock, so several threads can draw at once.
#pragma once

#include <memory>
#include <mutex>

#include "platform/gui/FontEngine.h"
#include "platform/gui/Gdi.h"
#include "platform/gui/Handles.h"
#include "platform/gui/Surface.h"
#include "platform/gui/User.h"

namespace win32::gui {

struct GdiObject {
    explicit GdiObject(int t) : type(t) { }
    virtual ~GdiObject() = default;
    const int type;  // OBJ_*
    bool stock = false;
};

struct BitmapObject : GdiObject {
    explicit BitmapObject(std::shared_ptr<Surface> s) : GdiObject(OBJ_BITMAP), surface(std::move(s)) { }
    std::shared_ptr<Surface> surface;
};

struct BrushObject : GdiObject {
    BrushObject(COLORREF c, bool h) : GdiObject(OBJ_BRUSH), colour(c), hollow(h) { }
    COLORREF colour;
    bool hollow;
};

struct PenObject : GdiObject {
    PenObject(COLORREF c, bool n) : GdiObject(OBJ_PEN), colour(c), null(n) { }
    COLORREF colour;
    bool null;
};

struct FontObject : GdiObject {
    FontObject() : GdiObject(OBJ_FONT) { }
    LOGFONTA logfont{};
    std::shared_ptr<FontFace> face;  // null only when no font exists at all
};

enum class DcKind { Memory, Window, Screen };

struct DcObject : GdiObject {
    explicit DcObject(DcKind k) : GdiObject(k == DcKind::Memory ? OBJ_MEMDC : OBJ_DC), kind(k) { }
    const DcKind kind;
    HWND hwnd = nullptr;
    std::mutex mutex;  // guards the fields below
    std::shared_ptr<Surface> target;
    HGDIOBJ bitmap = nullptr;
    HGDIOBJ font = nullptr;
    HGDIOBJ brush = nullptr;
    HGDIOBJ pen = nullptr;
    std::shared_ptr<FontObject> fontObject;
    COLORREF textColour = 0;
    COLORREF bkColour = 0x00FFFFFF;
    int bkMode = OPAQUE;
};

// What drawing needs from a DC, copied under its lock.
struct DcState {
    std::shared_ptr<Surface> target;
    std::shared_ptr<FontObject> font;
    COLORREF textColour = 0;
    COLORREF bkColour = 0x00FFFFFF;
    int bkMode = OPAQUE;
};

HandleTable<GdiObject>& GdiTable();
std::shared_ptr<DcObject> FindDC(HDC hdc);
bool SnapshotDC(HDC hdc, DcState* state);

// Window DCs come from GetDC and BeginPaint and go back through ReleaseDC and
// EndPaint; hwnd null gives a DC of the screen (which draws nowhere).
HDC CreateWindowDC(HWND hwnd, std::shared_ptr<Surface> surface);
// Removes a window or screen DC; false when hdc is not one of hwnd.
bool ReleaseWindowDC(HWND hwnd, HDC hdc);

HBRUSH SysColorBrush(int index);

}  // namespace win32::gui
