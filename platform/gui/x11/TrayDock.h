// The program's tray icons on X, through the freedesktop System Tray Protocol:
// one embedded icon window per icon in the tray that owns _NET_SYSTEM_TRAY_S<n>,
// docked again when a tray starts later or restarts; without a tray a small
// stand-in window holds the icon's picture. Mouse events on either are posted
// as the icon's callback messages; the tip shows on hover.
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
    void Abandon();

    Window Manager() const { return manager_; }
    bool Docking() const { return manager_ != None; }

private:
    void FindManager();
    void ManagerChanged();

    Connection& c_;
    Window manager_ = None;
    bool saidNoTray_ = false;
    std::map<std::pair<HWND, UINT>, std::unique_ptr<DockedIcon>> icons_;
};

}  // namespace win32::gui::x11
