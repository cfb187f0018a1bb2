#include "window/GdiObject.h"

GdiObject::~GdiObject()
{
    Delete();
}

void GdiObject::Delete()
{
    if (handle != nullptr) {
        win32::DeleteObject(handle);
        handle = nullptr;
    }
}

void GdiObject::Attach(win32::HGDIOBJ object)
{
    if (object == handle)
        return;
    Delete();
    handle = object;
}

win32::HGDIOBJ GdiObject::Detach()
{
    win32::HGDIOBJ object = handle;
    handle = nullptr;
    return object;
}

int Font::Create(const char* face, int height)
{
    win32::HFONT font =
        win32::CreateFontA(height, 0, 0, 0, win32::FW_DONTCARE, win32::FALSE, win32::FALSE, win32::FALSE,
                           win32::SHIFTJIS_CHARSET, win32::OUT_DEFAULT_PRECIS, win32::CLIP_DEFAULT_PRECIS,
                           win32::DEFAULT_QUALITY, win32::DEFAULT_PITCH | win32::FF_DONTCARE, face);
    Delete();
    Attach(font);
    return font != nullptr ? 1 : 0;
}
