// Owner of one device context and of the GDI objects swapped into it.
//
// The DC starts out holding its own bitmap and font. The first time one of
// ours replaces them they move into the saved holders; later replacements
// delete our previous object. The selected holders only record what we put
// in (they never delete), so the DC itself owns the objects in use until
// they come out again. Putting the saved objects back (destruction, Detach)
// moves the objects in use into the saved holders, which then delete them.
#pragma once

#include "window/GdiObject.h"

class DeviceContext {
public:
    DeviceContext() = default;
    // Takes over dc; its current bitmap and font are the ones put back later.
    explicit DeviceContext(win32::HDC existing) : dc(existing) { }
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;
    virtual ~DeviceContext();

    win32::HDC Handle() const { return dc; }

    // Releases the DC held (as the destructor does) and takes over dc.
    void Attach(win32::HDC newDc);
    // Puts the saved objects back into the DC, deletes the objects that were
    // in use and gives up the DC without deleting it (a paint or window DC).
    win32::HDC Detach();

    // Puts the holder's object into the DC; the holder then holds the object
    // the DC had before (and whatever it held by then is deleted).
    void Select(GdiObject& holder);

    // Puts bitmap (or font) into the DC and takes it from the holder; the
    // object it replaces is kept when it is the DC's own and deleted when it
    // was ours. An empty holder changes nothing.
    void SelectBitmap(Bitmap& bitmap);
    void SelectFont(Font& font);

    win32::HBITMAP SelectedBitmap() const { return selectedBitmap.Get(); }
    win32::HFONT SelectedFont() const { return selectedFont.Get(); }

private:
    void Swap(GdiObject& selected, GdiObject& saved, GdiObject& holder);
    void PutBackSaved();

    win32::HDC dc = nullptr;
    Bitmap selectedBitmap;  // record only
    Font selectedFont;  // record only
    Bitmap savedBitmap;
    Font savedFont;
};
