// The X11 display backend: real windows, menus, boxes and a tray icon on the X
// server DISPLAY names. Each thread with windows has its own connection
// (Connection.h); a hook called on another thread than the window's leaves the
// work in that connection's inbox and wakes the window's thread.
#pragma once

#include <atomic>

#include "platform/gui/Backend.h"

namespace win32::gui::x11 {

// The backend when DISPLAY names a server that answers, else null.
Backend* CreateX11Backend();

class X11Backend : public Backend {
public:
    explicit X11Backend(SIZE screen);
    const char* Name() const override { return "x11"; }
    int PollDescriptors(pollfd* out, int room) override;
    void Pump() override;
    long long PumpDeadlineMs() override;
    SIZE ScreenSize() override;
    POINT CursorPos() override;
    POINT QueryCursorPos() override;
    void SetCursorPos(POINT p) override;
    void WindowCreated(HWND hwnd) override;
    void WindowDestroyed(HWND hwnd) override;
    void WindowShown(HWND hwnd, bool visible) override;
    void WindowChanged(HWND hwnd) override;
    void Present(HWND hwnd, const RECT* area) override;
    bool SetForeground(HWND hwnd) override;
    void TrayChanged() override;
    UINT TrackMenu(const MenuSnapshot& menu, UINT flags, POINT at, HWND owner, ModalLoop& loop) override;
    int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type,
                       ModalLoop& loop) override;

private:
    // On the window's thread: runs now; elsewhere: defers to that thread.
    void Route(HWND hwnd, unsigned work, const RECT* area);

    std::atomic<int> screenWidth_;
    std::atomic<int> screenHeight_;
};

}  // namespace win32::gui::x11
