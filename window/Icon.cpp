#include "window/Icon.h"

Icon::~Icon()
{
    Destroy();
}

int Icon::Load(win32::HINSTANCE instance, int id)
{
    Attach(win32::LoadIconA(instance, win32::MAKEINTRESOURCEA(id)));
    return handle != nullptr ? 1 : 0;
}

void Icon::Attach(win32::HICON icon)
{
    if (icon == handle)
        return;
    Destroy();
    handle = icon;
}

void Icon::Destroy()
{
    if (handle != nullptr) {
        win32::DestroyIcon(handle);
        handle = nullptr;
    }
}
