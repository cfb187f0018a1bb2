#include "window/DeviceContext.h"

DeviceContext::~DeviceContext()
{
    if (dc != nullptr)
        win32::DeleteDC(Detach());
}

void DeviceContext::Attach(win32::HDC newDc)
{
    if (newDc == dc)
        return;
    if (dc != nullptr)
        win32::DeleteDC(Detach());
    dc = newDc;
}

win32::HDC DeviceContext::Detach()
{
    if (dc != nullptr)
        PutBackSaved();
    win32::HDC old = dc;
    dc = nullptr;
    return old;
}

void DeviceContext::Select(GdiObject& holder)
{
    if (dc == nullptr)
        return;
    win32::HGDIOBJ object = holder.Detach();
    win32::HGDIOBJ previous = win32::SelectObject(dc, object);
    holder.Delete();
    holder.Attach(previous);
}

void DeviceContext::SelectBitmap(Bitmap& bitmap)
{
    Swap(selectedBitmap, savedBitmap, bitmap);
}

void DeviceContext::SelectFont(Font& font)
{
    Swap(selectedFont, savedFont, font);
}

void DeviceContext::Swap(GdiObject& selected, GdiObject& saved, GdiObject& holder)
{
    if (dc == nullptr || holder.IsEmpty())
        return;
    win32::HGDIOBJ object = holder.Handle();
    Select(holder);  // holder now holds the replaced object
    win32::HGDIOBJ replaced = holder.Detach();
    if (replaced == object)
        return;  // it was selected already
    if (replaced != nullptr && replaced == selected.Handle()) {
        win32::DeleteObject(replaced);  // our previous one
    } else if (saved.IsEmpty()) {
        saved.Attach(replaced);  // the DC's own, to be put back
    }
    selected.Detach();
    selected.Attach(object);
}

void DeviceContext::PutBackSaved()
{
    selectedBitmap.Detach();
    selectedFont.Detach();
    if (!savedFont.IsEmpty())
        Select(savedFont);
    if (!savedBitmap.IsEmpty())
        Select(savedBitmap);
    savedFont.Delete();
    savedBitmap.Delete();
}
