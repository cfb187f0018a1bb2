// Owners of GDI objects. A holder keeps one handle (null when empty) and
// deletes the object when it is destroyed or emptied. Font and Bitmap add
// only their type, so a DeviceContext can tell its two kinds of slot apart.
#pragma once

#include "platform/Win32.h"

class GdiObject {
public:
    GdiObject() = default;
    explicit GdiObject(win32::HGDIOBJ object) : handle(object) { }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
    virtual ~GdiObject();

    win32::HGDIOBJ Handle() const { return handle; }
    bool IsEmpty() const { return handle == nullptr; }

    // Deletes the object held, if any; the holder is empty afterwards.
    void Delete();
    // Deletes what is held and holds object instead.
    void Attach(win32::HGDIOBJ object);
    // Gives up the object without deleting it; the caller owns it now.
    win32::HGDIOBJ Detach();

private:
    win32::HGDIOBJ handle = nullptr;
};

class Font : public GdiObject {
public:
    Font() = default;
    explicit Font(win32::HFONT font) : GdiObject(font) { }

    win32::HFONT Get() const { return static_cast<win32::HFONT>(Handle()); }

    // Creates a Shift-JIS font of the given cell height (logical units) and
    // face with every other setting at its default; the font held before is
    // deleted. Holds null when creation failed. Returns 1 when a font exists.
    int Create(const char* face, int height);
};

class Bitmap : public GdiObject {
public:
    Bitmap() = default;
    explicit Bitmap(win32::HBITMAP bitmap) : GdiObject(bitmap) { }

    win32::HBITMAP Get() const { return static_cast<win32::HBITMAP>(Handle()); }
};
