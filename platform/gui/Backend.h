// The display backend behind the platform layer: what differs between showing
// windows on an X server and keeping them in memory. One backend is chosen at
// first use (X11 when DISPLAY names a server that answers, else headless) and
// kept for the life of the process. Everything above this interface (queues,
// windows, drawing, menus as data) is shared by every backend.
#pragma once

#include <poll.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/MenuView.h"
#include "platform/gui/User.h"

namespace win32::gui {

class ThreadQueue;

struct MenuSnapshot {
    std::vector<MenuItemView> items;
};

// What a backend's modal UI uses to keep the calling thread's messages flowing.
class ModalLoop {
public:
    explicit ModalLoop(std::shared_ptr<ThreadQueue> queue) : queue_(std::move(queue)) { }
    // Dispatches the thread's messages until done() holds, deadlineMs passes
    // (-1: no deadline) or WM_QUIT arrives (returns false; the quit is put back).
    bool Run(const std::function<bool()>& done, long long deadlineMs);
    const std::shared_ptr<ThreadQueue>& Queue() const { return queue_; }

private:
    std::shared_ptr<ThreadQueue> queue_;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* Name() const = 0;

    // The descriptors GetMessage polls besides the thread's wake descriptor (the
    // display connection, the session bus), at most room of them; their count.
    virtual int PollDescriptors(pollfd* out, int room) = 0;
    // Turns display events that have arrived into posted messages. Called on the
    // waiting thread before every look at its queue.
    virtual void Pump() = 0;
    // Milliseconds until Pump must run again even without new events (the
    // backend's own short deadlines: auto-repeat, tooltips, bus timeouts); -1 for none.
    virtual long long PumpDeadlineMs() { return -1; }

    virtual SIZE ScreenSize() = 0;
    // The pointer position as last seen (cheap; stamped on every message) and
    // as the display has it now (GetCursorPos).
    virtual POINT CursorPos() = 0;
    virtual POINT QueryCursorPos() { return CursorPos(); }
    virtual void SetCursorPos(POINT p) = 0;

    // Window life; hwnd is valid during each call.
    virtual void WindowCreated(HWND hwnd) = 0;
    virtual void WindowDestroyed(HWND hwnd) = 0;
    virtual void WindowShown(HWND hwnd, bool visible) = 0;
    virtual void WindowChanged(HWND hwnd) = 0;  // title, icon, frame, scroll bar
    // The client surface has new pixels in area (null: anywhere).
    virtual void Present(HWND hwnd, const RECT* area) = 0;
    virtual bool SetForeground(HWND hwnd) = 0;

    // The tray icons changed (added, modified or removed).
    virtual void TrayChanged() = 0;

    // Modal UI on the calling thread. TrackMenu returns the chosen id, 0 when dismissed.
    virtual UINT TrackMenu(const MenuSnapshot& menu, UINT flags, POINT at, HWND owner, ModalLoop& loop) = 0;
    virtual int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type,
                               ModalLoop& loop) = 0;
};

Backend& TheBackend();

// The buttons of a message box type (IDOK, IDCANCEL, ...) in order, and its
// default button (MB_DEFBUTTONn, the first when there is no such button).
std::vector<int> BoxButtons(UINT type);
int DefaultBoxButton(UINT type);

}  // namespace win32::gui
