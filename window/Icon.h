// Owner of one icon handle; the icon is destroyed with its holder.
#pragma once

#include "platform/Win32.h"

class Icon {
public:
    Icon() = default;
    explicit Icon(win32::HICON icon) : handle(icon) { }
    Icon(const Icon&) = delete;
    Icon& operator=(const Icon&) = delete;
    virtual ~Icon();

    win32::HICON Handle() const { return handle; }

    // Loads icon resource number id of the module; holds null when the
    // module has no such icon. Returns 1 when an icon is held.
    int Load(win32::HINSTANCE instance, int id);
    void Attach(win32::HICON icon);
    void Destroy();

private:
    win32::HICON handle = nullptr;
};
