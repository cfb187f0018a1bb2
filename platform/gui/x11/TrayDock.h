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
//
// Where the session bus has a StatusNotifierWatcher with a host (the panels of
// most desktops today), icons are StatusNotifierItems instead (sni/Item.h).
// The form is chosen when icons are added and again whenever the bus or the
// tray changes: an item where a host shows it, else the tray, else the stand-in
// window; each move is said on stderr in one line. ZORVAN_TRAY=sni, xembed or
// window forces one form. No session bus is no error: the icon docks as before.
#pragma once

#include <X11/Xlib.h>
#include <poll.h>

#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "platform/gui/Backend.h"
#include "platform/gui/NotifyIcon.h"
#include "platform/gui/User.h"

namespace win32::gui::sni {
class Bus;
class Item;
class Watcher;
}  // namespace win32::gui::sni

namespace win32::gui::x11 {

class Connection;
class DockedIcon;

enum class TrayForm { Unset, Item, Tray, StandIn };

class TrayDock {
public:
    explicit TrayDock(Connection& connection);
    ~TrayDock();
    TrayDock(const TrayDock&) = delete;
    TrayDock& operator=(const TrayDock&) = delete;

    // Matches the shown icons to the icons of this thread's windows.
    void Sync();
    // The session-bus side: descriptors to poll, the next timeout, and the
    // handling of what arrived (then the form is chosen again if the bus changed).
    int PollDescriptors(pollfd* out, int room);
    long long BusTimeoutMs();
    void ProcessBus();
    // TrackPopupMenu of a window of this thread: a host asked for its menu, so
    // the menu goes to the host (sni/MenuExport.h); nothing when it is to be shown.
    std::optional<UINT> TrackedForHost(HWND owner, const MenuSnapshot& menu);
    // Whether the owner is building its menu for a host right now (nothing to raise).
    bool FetchingMenuFor(HWND owner) const;
    // Events on the root window and on the tray's owner window.
    bool Watches(const XEvent& event) const;
    void HandleRoot(XEvent& event);

    // The tray to dock in (None: the stand-in window).
    Window Manager() const { return form_ == TrayForm::StandIn ? None : manager_; }
    Visual* TrayVisual() const { return visual_; }
    int TrayDepth() const { return depth_; }

private:
    struct Shown;
    void FindManager();
    void OpenBus();
    TrayForm Best() const;
    // Chooses the form and moves every icon to it; remake: new tray windows
    // even when the form stays (the tray changed).
    void Place(bool remake);
    void Show(Shown& shown, const TrayIcon& icon, bool remake);

    Connection& c_;
    Window manager_ = None;
    Visual* visual_ = nullptr;  // the tray's ARGB visual, null for the default one
    int depth_ = 0;
    TrayForm forced_ = TrayForm::Unset;
    TrayForm form_ = TrayForm::Unset;
    bool busTried_ = false;
    bool busChanged_ = false;
    std::string watcherOwner_;  // the watcher our items are registered with
    std::string refusedBy_;  // a watcher that would not list an item
    std::unique_ptr<sni::Bus> bus_;
    std::unique_ptr<sni::Watcher> watcher_;
    std::map<std::pair<HWND, UINT>, std::unique_ptr<Shown>> icons_;
};

}  // namespace win32::gui::x11
