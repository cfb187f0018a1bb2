// Times a right click on the tray icon to the popup menu's map, as the X server
// sees both: the click goes in through XTest, the map comes back as MapNotify
// on the root window. Usage: x11-menu-observer [rounds]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

double NowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

bool HasClass(Display* d, Window w, const char* wanted)
{
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint))
        return false;
    bool match = hint.res_class && std::strcmp(hint.res_class, wanted) == 0;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return match;
}

Window Find(Display* d, Window w, const char* cls)
{
    if (HasClass(d, w, cls))
        return w;
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n))
        for (unsigned i = 0; i < n && !found; ++i)
            found = Find(d, children[i], cls);
    if (children)
        XFree(children);
    return found;
}

// Waits up to timeoutMs for the map of a menu window; its id, or 0 on timeout.
Window WaitForMenu(Display* d, int timeoutMs)
{
    const double end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            // The menu's window, not the tip's (that too is override-redirect).
            if (e.type == MapNotify && HasClass(d, e.xmap.window, "ZorvanMenu"))
                return e.xmap.window;
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 5);
    }
    return 0;
}

// Presses Escape until the menu window is gone (its grab may lag its map a moment).
bool Dismiss(Display* d, Window menu, KeyCode escape, int timeoutMs)
{
    const double end = NowMs() + timeoutMs;
    double nextKey = NowMs() + 50;
    while (NowMs() < end) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == DestroyNotify && e.xdestroywindow.window == menu)
                return true;
        }
        if (NowMs() >= nextKey) {
            XTestFakeKeyEvent(d, escape, True, CurrentTime);
            XTestFakeKeyEvent(d, escape, False, CurrentTime);
            XFlush(d);
            nextKey = NowMs() + 200;
        }
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 5);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        return 1;
    Window root = DefaultRootWindow(d);
    Window icon = 0;
    for (int i = 0; i < 100 && !icon; ++i) {
        icon = Find(d, root, "ZorvanTrayIcon");
        if (!icon)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!icon) {
        std::fprintf(stderr, "no tray icon\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // docked and drawn
    XWindowAttributes a;
    XGetWindowAttributes(d, icon, &a);
    int x, y;
    Window child;
    XTranslateCoordinates(d, icon, root, a.width / 2, a.height / 2, &x, &y, &child);
    XSelectInput(d, root, SubstructureNotifyMask);
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XSync(d, False);
    const KeyCode escape = XKeysymToKeycode(d, XStringToKeysym("Escape"));
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        // Only what follows this click counts.
        XSync(d, True);
        XTestFakeButtonEvent(d, 3, True, CurrentTime);
        XTestFakeButtonEvent(d, 3, False, CurrentTime);
        XSync(d, False);
        double t0 = NowMs();
        Window menu = WaitForMenu(d, 5000);
        if (!menu) {
            std::fprintf(stderr, "the menu did not map\n");
            return 1;
        }
        ms.push_back(NowMs() - t0);
        if (!Dismiss(d, menu, escape, 3000)) {
            std::fprintf(stderr, "the menu did not close on Escape\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // no double click
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s median %7.3f ms  p95 %7.3f ms  max %7.3f ms  (target <= 50 ms: %s)\n",
                "right click to menu mapped", ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back(),
                ms[ms.size() / 2] <= 50 ? "PASS" : "FAIL");
    XCloseDisplay(d);
    return 0;
}
