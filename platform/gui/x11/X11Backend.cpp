#include "platform/gui/x11/X11Backend.h"

#include <cstdlib>

#include "platform/gui/MessageQueue.h"
#include "platform/gui/NotifyIcon.h"
#include "platform/gui/WindowState.h"
#include "platform/gui/x11/Connection.h"
#include "platform/gui/x11/MessageBoxWindow.h"
#include "platform/gui/x11/PopupMenu.h"
#include "platform/gui/x11/TopLevel.h"
#include "platform/gui/x11/TrayDock.h"

namespace win32::gui::x11 {

Backend* CreateX11Backend()
{
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    XInitThreads();
    Display* probe = XOpenDisplay(nullptr);
    if (probe == nullptr)
        return nullptr;
    SIZE screen{DisplayWidth(probe, DefaultScreen(probe)), DisplayHeight(probe, DefaultScreen(probe))};
    XCloseDisplay(probe);
    return new X11Backend(screen);
}

X11Backend::X11Backend(SIZE screen) : screenWidth_(screen.cx), screenHeight_(screen.cy)
{
}

int X11Backend::PollDescriptors(pollfd* out, int room)
{
    Connection* c = Connection::Current(false);
    if (c == nullptr || room < 1)
        return 0;
    out[0] = pollfd{ConnectionNumber(c->display()), POLLIN, 0};
    return 1 + c->PollBus(out + 1, room - 1);
}

void X11Backend::Pump()
{
    if (Connection* c = Connection::Current(false)) {
        c->Pump();
        SIZE s = c->ScreenSize();
        screenWidth_ = s.cx;
        screenHeight_ = s.cy;
    }
}

long long X11Backend::PumpDeadlineMs()
{
    Connection* c = Connection::Current(false);
    return c ? c->NextDeadlineMs() : -1;
}

SIZE X11Backend::ScreenSize()
{
    return SIZE{screenWidth_.load(), screenHeight_.load()};
}

POINT X11Backend::CursorPos()
{
    Connection* c = Connection::Current(false);
    return c ? c->LastPointer() : POINT{0, 0};
}

POINT X11Backend::QueryCursorPos()
{
    Connection* c = Connection::Current(true);
    if (c == nullptr || Connection::Lost())
        return POINT{0, 0};
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    if (XQueryPointer(c->display(), c->root(), &root, &child, &rx, &ry, &wx, &wy, &mask))
        c->SawPointer(rx, ry);
    return c->LastPointer();
}

void X11Backend::SetCursorPos(POINT p)
{
    Connection* c = Connection::Current(true);
    if (c == nullptr || Connection::Lost())
        return;
    XWarpPointer(c->display(), None, c->root(), 0, 0, 0, 0, p.x, p.y);
    XFlush(c->display());
    c->SawPointer(p.x, p.y);
}

void X11Backend::WindowCreated(HWND hwnd)
{
    if (Connection* c = Connection::Current(true))
        c->Create(hwnd);
}

void X11Backend::WindowDestroyed(HWND hwnd)
{
    // Always on the window's thread (DestroyWindow, or the thread ending).
    if (Connection* c = Connection::Current(false))
        c->Destroy(hwnd);
}

void X11Backend::Route(HWND hwnd, unsigned work, const RECT* area)
{
    std::shared_ptr<ThreadQueue> queue;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w)
            return;
        queue = w->queue;
    }
    if (queue->IsCurrentThread()) {
        Connection* c = Connection::Current(false);
        TopLevel* t = c ? c->Find(hwnd) : nullptr;
        if (t == nullptr || Connection::Lost())
            return;
        if (work & Connection::Change)
            t->Sync();
        if (work & Connection::Show)
            t->SyncShown();
        if (work & Connection::Paint)
            t->Present(area);
        XFlush(c->display());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(Connection::Registry());
        Connection* c = Connection::ForQueueLocked(queue.get());
        if (c == nullptr)
            return;
        c->Defer(hwnd, work, area);
    }
    queue->Wake();
}

void X11Backend::WindowShown(HWND hwnd, bool)
{
    Route(hwnd, Connection::Show, nullptr);
}

void X11Backend::WindowChanged(HWND hwnd)
{
    Route(hwnd, Connection::Change, nullptr);
}

void X11Backend::Present(HWND hwnd, const RECT* area)
{
    Route(hwnd, Connection::Paint, area);
}

bool X11Backend::SetForeground(HWND hwnd)
{
    Connection* c = Connection::Current(false);
    TopLevel* t = c ? c->Find(hwnd) : nullptr;
    if (t == nullptr || Connection::Lost())
        return false;
    if (c->Tray().FetchingMenuFor(hwnd))
        return true;
    t->Activate();
    XFlush(c->display());
    return true;
}

void X11Backend::TrayChanged()
{
    // Each connection shows the icons of its own thread's windows.
    std::vector<std::shared_ptr<ThreadQueue>> wake;
    Connection* mine = Connection::Current(false);
    {
        std::lock_guard<std::mutex> lock(Connection::Registry());
        for (const TrayIcon& icon : TrayIconsSnapshot()) {
            auto w = FindWindowObject(icon.hwnd);
            if (!w || w->queue->IsCurrentThread())
                continue;
            if (Connection* c = Connection::ForQueueLocked(w->queue.get())) {
                c->DeferTray();
                wake.push_back(w->queue);
            }
        }
    }
    for (auto& q : wake)
        q->Wake();
    if (mine != nullptr && !Connection::Lost()) {
        mine->Tray().Sync();
        XFlush(mine->display());
    }
}

UINT X11Backend::TrackMenu(const MenuSnapshot& menu, UINT flags, POINT at, HWND owner, ModalLoop& loop)
{
    Connection* c = Connection::Current(true);
    if (c == nullptr || Connection::Lost())
        return 0;
    if (auto chosen = c->Tray().TrackedForHost(owner, menu))
        return *chosen;
    if (menu.items.empty())
        return 0;
    return RunPopupMenu(*c, menu, flags, at, owner, loop);
}

int X11Backend::ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type,
                               ModalLoop& loop)
{
    Connection* c = Connection::Current(true);
    if (c == nullptr || Connection::Lost())
        return DefaultBoxButton(type);
    return RunMessageBox(*c, owner, text, caption, type, loop);
}

}  // namespace win32::gui::x11
