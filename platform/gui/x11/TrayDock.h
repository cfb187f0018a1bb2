// The program's tray icons on X, through the freedesktop System Tray Protocol
// (XEmbed):
//   1. find the tray: the owner of the selection _NET_SYSTEM_TRAY_S<screen>;
//   2. make an icon window (in the tray's ARGB visual when it names one), with
//      _XEMBED_INFO and a minimum size, and send the owner SYSTEM_TRAY_REQUEST_DOCK;
//   3. the tray reparents and sizes it; draw the picture at that size;
//   4. watch the root window for the MANAGER message of a tray that starts later
//      or restarts, and the owner for its end, and dock again;
//   5. remove an icon by destroying its window (the protocol has no undock).
// Without a tray each icon shows in a small stand-in window instead, until a
// tray appears. Mouse events on either are posted as the icon's callbacks.
#pragma once

#include <X11/Xlib.h>

#include <map>
#include <memory>
#include <utility>

#include "platform/gui/User.h"

namespace win32::gui::x11 {

class Connection;
class DockedIcon;

class TrayDock {
public:
    explicit TrayDock(Connection& connection);
    ~TrayDock();
    TrayDock(const TrayDock&) = delete;
    TrayDock& operator=(const TrayDock&) = delete;

    // Matches the icon windows to the icons of this thread's windows.
    void Sync();
    // Events on the root window and on the tray's owner window.
    bool Watches(const XEvent& event) const;
    void HandleRoot(XEvent& event);

    Window Manager() const { return manager_; }
    Visual* TrayVisual() const { return visual_; }
    int TrayDepth() const { return depth_; }

private:
    void FindManager();
    void Redock();

    Connection& c_;
    Window manager_ = None;
    Visual* visual_ = nullptr;  // the tray's ARGB visual, null for the default one
    int depth_ = 0;
    bool saidNoTray_ = false;
    std::map<std::pair<HWND, UINT>, std::unique_ptr<DockedIcon>> icons_;
};

}  // namespace win32::gui::x11
