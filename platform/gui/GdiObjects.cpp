// Device contexts, bitmaps, brushes, fonts and the block transfers between
// them. Stock objects exist from first use and are never deleted.
#include "platform/gui/GdiObjects.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace win32 {
namespace gui {

namespace {

// Creates GDI objects, keeps them in one handle table and runs pixel fills and copies on the
// surfaces they hold. A call turns its handle into a shared pointer through the table, so an
// object removed meanwhile by another thread stays alive until the call ends. Drawing first copies
// the DC's state under the DC's lock, lets that lock go, and only then locks the target surface.
// The stock set is built once, on first need, and gives each new DC its initial font, brush and
// pen, and a memory DC its bitmap as well.
struct StockObjects {
    HGDIOBJ objects[18] = {};
    HGDIOBJ bitmap = nullptr;  // the 1 x 1 bitmap a memory DC starts with
    HBRUSH sysBrushes[31] = {};
};

// The flag is set before the object enters the table, because from then on other threads can find
// it and DeleteObject reads the flag without a lock.
HGDIOBJ AddStock(std::shared_ptr<GdiObject> object)
{
    object->stock = true;
    return HandleFromKey<HGDIOBJ>(GdiTable().Add(std::move(object)));
}

// Only the name, height and weight choose the face; the other fields are just kept in the logfont.
// The last byte of the name is forced to zero because a caller's LOGFONTA may fill all 32 bytes,
// and OpenFont reads up to the terminator. A null face is not treated as a failure here: the font
// object is still returned.
std::shared_ptr<FontObject> MakeFont(const LOGFONTA& lf)
{
    auto font = std::make_shared<FontObject>();
    font->logfont = lf;
    font->logfont.lfFaceName[LF_FACESIZE - 1] = '\0';
    font->face = OpenFont(font->logfont.lfFaceName, lf.lfHeight, lf.lfWeight);
    return font;
}

StockObjects& Stock()
{
    // Initialisation of a local static runs once, and other threads that arrive meanwhile wait for
    // it. Nothing inside the lambda may call Stock() again, so NewDC must not be used here. The
    // set is never freed and stays usable until the process ends.
    static StockObjects* stock = [] {
        auto* s = new StockObjects;
        const COLORREF greys[] = {RGB(255, 255, 255), RGB(192, 192, 192), RGB(128, 128, 128), RGB(64, 64, 64),
                                  RGB(0, 0, 0)};
        for (int i = 0; i <= BLACK_BRUSH; ++i)
            s->objects[i] = AddStock(std::make_shared<BrushObject>(greys[i], false));
        s->objects[NULL_BRUSH] = AddStock(std::make_shared<BrushObject>(0, true));
        s->objects[WHITE_PEN] = AddStock(std::make_shared<PenObject>(RGB(255, 255, 255), false));
        s->objects[BLACK_PEN] = AddStock(std::make_shared<PenObject>(0, false));
        s->objects[NULL_PEN] = AddStock(std::make_shared<PenObject>(0, true));
        LOGFONTA lf{};
        lf.lfHeight = 16;
        lf.lfWeight = FW_NORMAL;
        HGDIOBJ system = AddStock(MakeFont(lf));
        // One font object serves all seven stock font indexes, so they return the same handle.
        // Indexes 9 and 15 are assigned nowhere and stay null.
        for (int i : {OEM_FIXED_FONT, ANSI_FIXED_FONT, ANSI_VAR_FONT, SYSTEM_FONT, DEVICE_DEFAULT_FONT,
                      SYSTEM_FIXED_FONT, DEFAULT_GUI_FONT})
            s->objects[i] = system;
        s->bitmap = AddStock(std::make_shared<BitmapObject>(std::make_shared<Surface>(1, 1)));
        for (int i = 0; i < 31; ++i)
            s->sysBrushes[i] = static_cast<HBRUSH>(AddStock(std::make_shared<BrushObject>(GetSysColor(i), false)));
        return s;
    }();
    return *stock;
}

// The static cast has no check of its own, so the type comparison before it is what makes it
// valid: callers must pass the OBJ_ value that belongs to T. Null, unknown and wrong-kind handles
// all give null.
template <typename T> std::shared_ptr<T> Find(HGDIOBJ h, int type)
{
    auto object = GdiTable().Find(HandleKey(h));
    if (!object || object->type != type)
        return nullptr;
    return std::static_pointer_cast<T>(object);
}

// Returns a DC that is not in the table yet, so its fields can be filled without its lock. A
// window or screen DC gets no bitmap handle, and its target stays null until CreateWindowDC sets
// it.
std::shared_ptr<DcObject> NewDC(DcKind kind)
{
    auto dc = std::make_shared<DcObject>(kind);
    StockObjects& s = Stock();
    dc->font = s.objects[SYSTEM_FONT];
    dc->fontObject = Find<FontObject>(dc->font, OBJ_FONT);
    dc->brush = s.objects[WHITE_BRUSH];
    dc->pen = s.objects[BLACK_PEN];
    if (kind == DcKind::Memory) {
        dc->bitmap = s.bitmap;
        // The result is used unchecked because the stock bitmap never leaves the table. New memory
        // DCs all share this one surface until another bitmap is selected.
        dc->target = Find<BitmapObject>(s.bitmap, OBJ_BITMAP)->surface;
    }
    return dc;
}

// The pixel value of a brush: a brush handle, or a system colour index + 1.
bool BrushPixel(HBRUSH brush, std::uint32_t* pixel)
{
    auto value = HandleKey(brush);
    // Real handles start at 0x10000, so 1 to 31 can only mean a system colour: a brush value of 6
    // gives GetSysColor(5). Zero falls through to the lookup and fails there.
    if (value >= 1 && value <= 31) {
        *pixel = PixelFromColour(GetSysColor(static_cast<int>(value - 1)));
        return true;
    }
    auto b = Find<BrushObject>(brush, OBJ_BRUSH);
    // A hollow brush fails just like an unknown one and leaves the pixel unset; FillRect tells the
    // two apart with a second lookup.
    if (!b || b->hollow)
        return false;
    *pixel = PixelFromColour(b->colour);
    return true;
}

// Runs f while holding the DC's lock and returns its result, or fail when the handle is no DC. The
// mutex is not recursive, so f must not call anything that locks the same DC.
template <typename F> COLORREF WithDC(HDC hdc, COLORREF fail, F f)
{
    auto dc = FindDC(hdc);
    if (!dc)
        return fail;
    std::lock_guard<std::mutex> lock(dc->mutex);
    return f(*dc);
}

}  // namespace

HandleTable<GdiObject>& GdiTable()
{
    static auto* table = new HandleTable<GdiObject>;
    return *table;
}

// Both DC types must be accepted, since memory DCs carry OBJ_MEMDC and window and screen DCs carry
// OBJ_DC.
std::shared_ptr<DcObject> FindDC(HDC hdc)
{
    auto object = GdiTable().Find(HandleKey(hdc));
    if (!object || (object->type != OBJ_DC && object->type != OBJ_MEMDC))
        return nullptr;
    return std::static_pointer_cast<DcObject>(object);
}

// Copying the shared pointers keeps the surface and font alive even if another thread selects
// something else or deletes the DC during the drawing. On failure the state is left untouched.
// Brush and pen are not part of the copy.
bool SnapshotDC(HDC hdc, DcState* state)
{
    auto dc = FindDC(hdc);
    if (!dc)
        return false;
    std::lock_guard<std::mutex> lock(dc->mutex);
    state->target = dc->target;
    state->font = dc->fontObject;
    state->textColour = dc->textColour;
    state->bkColour = dc->bkColour;
    state->bkMode = dc->bkMode;
    return true;
}

HDC CreateWindowDC(HWND hwnd, std::shared_ptr<Surface> surface)
{
    auto dc = NewDC(hwnd ? DcKind::Window : DcKind::Screen);
    dc->hwnd = hwnd;
    dc->target = std::move(surface);
    return HandleFromKey<HDC>(GdiTable().Add(dc));
}

// A screen DC has a null hwnd, so it is released with a null hwnd. The result comes from Remove,
// so when two threads release the same DC only one gets true.
bool ReleaseWindowDC(HWND hwnd, HDC hdc)
{
    auto dc = FindDC(hdc);
    if (!dc || dc->kind == DcKind::Memory || dc->hwnd != hwnd)
        return false;
    return GdiTable().Remove(HandleKey(hdc)) != nullptr;
}

// The index goes straight into the array and must be 0 to 30.
HBRUSH SysColorBrush(int index)
{
    return Stock().sysBrushes[index];
}

}  // namespace gui

using namespace gui;

// The DC passed in is only checked, and nothing is copied from it; null is accepted.
HDC CreateCompatibleDC(HDC hdc)
{
    if (hdc != nullptr && !FindDC(hdc))
        return nullptr;
    return HandleFromKey<HDC>(GdiTable().Add(NewDC(DcKind::Memory)));
}

// Window and screen DCs are refused here; they leave the table through ReleaseWindowDC.
BOOL DeleteDC(HDC hdc)
{
    auto dc = FindDC(hdc);
    if (!dc || dc->kind != DcKind::Memory)
        return FALSE;
    return GdiTable().Remove(HandleKey(hdc)) ? TRUE : FALSE;
}

HBITMAP CreateCompatibleBitmap(HDC hdc, int width, int height)
{
    if (hdc != nullptr && !FindDC(hdc))
        return nullptr;
    // The product is computed in 64 bits so that it cannot overflow before the comparison. The
    // area limit is 67,108,864 pixels, or 256 MiB at four bytes each, and applies on top of the
    // limit for each side.
    if (width < 0 || height < 0 || width > MaxSurfaceSide || height > MaxSurfaceSide ||
        static_cast<long long>(width) * height > 8192LL * 8192LL)
        return nullptr;
    // If either side is zero, both become 1: a request for 0 x 50 gives a 1 x 1 bitmap.
    if (width == 0 || height == 0)
        width = height = 1;
    try {
        auto bitmap = std::make_shared<BitmapObject>(std::make_shared<Surface>(width, height));
        return HandleFromKey<HBITMAP>(GdiTable().Add(std::move(bitmap)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Returns the handle that was selected before, for the caller to put back later. If that object
// has been deleted since, the handle finds nothing and selecting it again fails. Every failure
// leaves the DC as it was.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object)
{
    auto dc = FindDC(hdc);
    auto obj = GdiTable().Find(HandleKey(object));
    if (!dc || !obj)
        return nullptr;
    std::lock_guard<std::mutex> lock(dc->mutex);
    HGDIOBJ previous = nullptr;
    switch (obj->type) {
    case OBJ_BITMAP:
        // A window or screen DC draws on the surface it was created with, so a bitmap cannot
        // replace it.
        if (dc->kind != DcKind::Memory)
            return nullptr;
        previous = dc->bitmap;
        dc->bitmap = object;
        // Handle and surface change together under the lock, so a snapshot never sees a half-made
        // switch. A drawing call that took its snapshot earlier finishes on the old surface.
        dc->target = std::static_pointer_cast<BitmapObject>(obj)->surface;
        break;
    case OBJ_FONT:
        previous = dc->font;
        dc->font = object;
        dc->fontObject = std::static_pointer_cast<FontObject>(obj);
        break;
    case OBJ_BRUSH:
        // For brushes and pens only the handle is recorded, without a reference to the object.
        previous = dc->brush;
        dc->brush = object;
        break;
    case OBJ_PEN:
        previous = dc->pen;
        dc->pen = object;
        break;
    default:
        return nullptr;
    }
    return previous;
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type)
{
    auto dc = FindDC(hdc);
    if (!dc)
        return nullptr;
    std::lock_guard<std::mutex> lock(dc->mutex);
    switch (type) {
    case OBJ_BITMAP:
        return dc->bitmap;
    case OBJ_FONT:
        return dc->font;
    case OBJ_BRUSH:
        return dc->brush;
    case OBJ_PEN:
        return dc->pen;
    default:
        return nullptr;
    }
}

BOOL DeleteObject(HGDIOBJ object)
{
    auto obj = GdiTable().Find(HandleKey(object));
    if (!obj || obj->type == OBJ_DC || obj->type == OBJ_MEMDC)
        return FALSE;
    if (obj->stock)
        return TRUE;
    // A DC that still has the object selected keeps its own reference, so it
    // goes on drawing safely; the handle itself is gone.
    return GdiTable().Remove(HandleKey(object)) ? TRUE : FALSE;
}

// A null buffer asks for the size needed, and a buffer that is too small gets 0 with nothing
// written. Kinds other than bitmaps and fonts give 0.
int GetObjectA(HANDLE object, int size, LPVOID buffer)
{
    auto obj = GdiTable().Find(HandleKey(object));
    if (!obj)
        return 0;
    if (obj->type == OBJ_BITMAP) {
        if (buffer == nullptr)
            return sizeof(BITMAP);
        if (size < static_cast<int>(sizeof(BITMAP)))
            return 0;
        // The pointer made by the cast ends with this statement, but obj still holds the bitmap
        // and with it the surface, so the reference stays valid.
        auto& s = *std::static_pointer_cast<BitmapObject>(obj)->surface;
        // Rows have no padding: a bitmap 10 pixels wide reports 40 bytes per row. The bits pointer
        // is null, so callers get no direct access to the pixels.
        BITMAP bm{0, s.width, s.height, s.width * 4, 1, 32, nullptr};
        std::memcpy(buffer, &bm, sizeof bm);
        return sizeof(BITMAP);
    }
    if (obj->type == OBJ_FONT) {
        if (buffer == nullptr)
            return sizeof(LOGFONTA);
        if (size < static_cast<int>(sizeof(LOGFONTA)))
            return 0;
        std::memcpy(buffer, &std::static_pointer_cast<FontObject>(obj)->logfont, sizeof(LOGFONTA));
        return sizeof(LOGFONTA);
    }
    return 0;
}

DWORD GetObjectType(HGDIOBJ object)
{
    auto obj = GdiTable().Find(HandleKey(object));
    return obj ? static_cast<DWORD>(obj->type) : 0;
}

HGDIOBJ GetStockObject(int index)
{
    if (index < 0 || index >= 18)
        return nullptr;
    return Stock().objects[index];
}

HBRUSH CreateSolidBrush(COLORREF colour)
{
    return HandleFromKey<HBRUSH>(GdiTable().Add(std::make_shared<BrushObject>(colour & 0x00FFFFFF, false)));
}

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush)
{
    DcState dc;
    std::uint32_t pixel;
    if (rect == nullptr || !SnapshotDC(hdc, &dc))
        return 0;
    // The brush is judged before the target, so an unknown brush fails even on a DC that draws
    // nowhere, while a hollow one counts as success.
    if (!BrushPixel(brush, &pixel))
        return Find<BrushObject>(brush, OBJ_BRUSH) ? 1 : 0;  // hollow: nothing to fill
    if (!dc.target)
        return 1;
    std::lock_guard<std::mutex> lock(dc.target->mutex);
    RECT r = *rect;
    if (ClipRect(r, dc.target->width, dc.target->height))
        FillPixels(*dc.target, r, pixel);
    return 1;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop)
{
    DcState d;
    if (!SnapshotDC(dest, &d))
        return FALSE;
    // These two operations need no source, so the source handle is not looked at and may be null.
    if (rop == BLACKNESS || rop == WHITENESS) {
        if (!d.target)
            return TRUE;
        std::lock_guard<std::mutex> lock(d.target->mutex);
        RECT r{x, y, x + width, y + height};
        if (ClipRect(r, d.target->width, d.target->height))
            FillPixels(*d.target, r, rop == WHITENESS ? 0x00FFFFFFu : 0u);
        return TRUE;
    }
    if (rop != SRCCOPY)
        return FALSE;
    DcState s;
    if (!SnapshotDC(source, &s))
        return FALSE;
    if (!d.target || !s.target || width <= 0 || height <= 0)
        return TRUE;
    Surface& from = *s.target;
    Surface& to = *d.target;
    // Clip against both surfaces, moving source and destination together.
    if (sx < 0) {
        x -= sx;
        width += sx;
        sx = 0;
    }
    if (sy < 0) {
        y -= sy;
        height += sy;
        sy = 0;
    }
    if (x < 0) {
        sx -= x;
        width += x;
        x = 0;
    }
    if (y < 0) {
        sy -= y;
        height += y;
        y = 0;
    }
    // The right and bottom edges are cut last, once both origins are final: with sx = 90 in a
    // source 100 wide, at most 10 columns remain.
    width = std::min({width, from.width - sx, to.width - x});
    height = std::min({height, from.height - sy, to.height - y});
    if (width <= 0 || height <= 0)
        return TRUE;
    // Surfaces are compared, not DC handles, because two DCs can share one bitmap. Locking the
    // same mutex twice would be invalid, and a direct copy could overwrite pixels before they are
    // read, as when scrolling down by one row. The block therefore goes through a temporary
    // buffer.
    if (&from == &to) {
        std::lock_guard<std::mutex> lock(to.mutex);
        std::vector<std::uint32_t> copy(static_cast<size_t>(width) * height);
        for (int row = 0; row < height; ++row)
            std::copy_n(from.Row(sy + row) + sx, width, copy.data() + static_cast<size_t>(row) * width);
        for (int row = 0; row < height; ++row)
            std::copy_n(copy.data() + static_cast<size_t>(row) * width, width, to.Row(y + row) + x);
        return TRUE;
    }
    // scoped_lock takes both mutexes without deadlock, even when another thread copies between the
    // same surfaces in the opposite direction.
    std::scoped_lock lock(from.mutex, to.mutex);
    for (int row = 0; row < height; ++row)
        std::copy_n(from.Row(sy + row) + sx, width, to.Row(y + row) + x);
    return TRUE;
}

COLORREF GetPixel(HDC hdc, int x, int y)
{
    DcState dc;
    if (!SnapshotDC(hdc, &dc) || !dc.target)
        return CLR_INVALID;
    std::lock_guard<std::mutex> lock(dc.target->mutex);
    if (x < 0 || y < 0 || x >= dc.target->width || y >= dc.target->height)
        return CLR_INVALID;
    return ColourFromPixel(dc.target->Row(y)[x]);
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour)
{
    DcState dc;
    if (!SnapshotDC(hdc, &dc) || !dc.target)
        return CLR_INVALID;
    std::lock_guard<std::mutex> lock(dc.target->mutex);
    if (x < 0 || y < 0 || x >= dc.target->width || y >= dc.target->height)
        return CLR_INVALID;
    dc.target->Row(y)[x] = PixelFromColour(colour);
    // With the top byte cleared, a successful result can never equal CLR_INVALID; white returns
    // 0x00FFFFFF.
    return colour & 0x00FFFFFF;
}

COLORREF SetTextColor(HDC hdc, COLORREF colour)
{
    return WithDC(hdc, CLR_INVALID, [&](DcObject& dc) {
        COLORREF old = dc.textColour;
        dc.textColour = colour & 0x00FFFFFF;
        return old;
    });
}

COLORREF GetTextColor(HDC hdc)
{
    return WithDC(hdc, CLR_INVALID, [](DcObject& dc) { return dc.textColour; });
}

COLORREF SetBkColor(HDC hdc, COLORREF colour)
{
    return WithDC(hdc, CLR_INVALID, [&](DcObject& dc) {
        COLORREF old = dc.bkColour;
        dc.bkColour = colour & 0x00FFFFFF;
        return old;
    });
}

COLORREF GetBkColor(HDC hdc)
{
    return WithDC(hdc, CLR_INVALID, [](DcObject& dc) { return dc.bkColour; });
}

int SetBkMode(HDC hdc, int mode)
{
    // Only the values 1 and 2 are accepted, which leaves 0 free to mean failure.
    if (mode != OPAQUE && mode != TRANSPARENT)
        return 0;
    return static_cast<int>(WithDC(hdc, 0, [&](DcObject& dc) {
        int old = dc.bkMode;
        dc.bkMode = mode;
        return static_cast<COLORREF>(old);
    }));
}

int GetBkMode(HDC hdc)
{
    return static_cast<int>(WithDC(hdc, 0, [](DcObject& dc) { return static_cast<COLORREF>(dc.bkMode); }));
}

HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, LPCSTR faceName)
{
    LOGFONTA lf{};
    lf.lfHeight = height;
    lf.lfWidth = width;
    lf.lfEscapement = escapement;
    lf.lfOrientation = orientation;
    lf.lfWeight = weight;
    lf.lfItalic = static_cast<BYTE>(italic ? 1 : 0);
    lf.lfUnderline = static_cast<BYTE>(underline ? 1 : 0);
    lf.lfStrikeOut = static_cast<BYTE>(strikeOut ? 1 : 0);
    lf.lfCharSet = static_cast<BYTE>(charSet);
    lf.lfOutPrecision = static_cast<BYTE>(outPrecision);
    lf.lfClipPrecision = static_cast<BYTE>(clipPrecision);
    lf.lfQuality = static_cast<BYTE>(quality);
    lf.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
    if (faceName) {
        // At most 31 bytes are copied, so a longer name is cut. A null name leaves the field
        // empty, as the structure starts zeroed.
        std::strncpy(lf.lfFaceName, faceName, LF_FACESIZE - 1);
        lf.lfFaceName[LF_FACESIZE - 1] = '\0';
    }
    return CreateFontIndirectA(&lf);
}

HFONT CreateFontIndirectA(const LOGFONTA* font)
{
    if (font == nullptr)
        return nullptr;
    Stock();  // the stock objects first, so their handles come first
    return HandleFromKey<HFONT>(GdiTable().Add(MakeFont(*font)));
}

}  // namespace win32
