// The state behind window handles: registered classes, windows, their client
// surfaces, invalid regions and scroll bars. One mutex guards all of it; it is
// never held while a window procedure runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/gui/MessageQueue.h"
#include "platform/gui/Surface.h"
#include "platform/gui/User.h"

namespace win32::gui {

struct WindowClass {
    std::string name;
    ATOM atom = 0;
    UINT style = 0;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    HICON icon = nullptr;
    HICON iconSmall = nullptr;
    HCURSOR cursor = nullptr;
    HBRUSH background = nullptr;
    std::string menuName;
    int classExtra = 0;
    int windowExtra = 0;
};

struct ScrollState {
    int min = 0;
    int max = 100;
    UINT page = 0;
    int pos = 0;
    int track = 0;
    bool tracking = false;
};

struct WindowObject {
    HWND hwnd = nullptr;
    std::shared_ptr<WindowClass> cls;
    std::shared_ptr<ThreadQueue> queue;
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    std::string title;
    HINSTANCE instance = nullptr;
    HWND parent = nullptr;
    LONG_PTR id = 0;
    LONG_PTR userData = 0;
    RECT outer{};
    int clientWidth = 0;
    int clientHeight = 0;
    bool visible = false;
    bool minimized = false;
    bool destroying = false;  // between DestroyWindow's start and its end
    bool invalid = false;
    bool erase = false;
    RECT invalidRect{};
    long long invalidSince = 0;
    ScrollState scroll[2];  // SB_HORZ, SB_VERT
    std::shared_ptr<Surface> surface;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
};

struct UserState {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<WindowObject>> windows;
    std::unordered_map<std::string, std::shared_ptr<WindowClass>> classes;  // by lower-case name
    ATOM nextAtom = 0xC000;
    HWND foreground = nullptr;
};

// Process-wide, made on first use and never destroyed (usable from static
// constructors and destructors).
UserState& User();

// The caller holds User().mutex.
std::shared_ptr<WindowObject> FindWindowLocked(HWND hwnd);
// Takes the mutex itself.
std::shared_ptr<WindowObject> FindWindowObject(HWND hwnd);

// Calls the window's procedure (no lock held); 0 for a window that is gone.
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Sends on the owner thread, posts from any other.
void Notify(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Client size for an outer size and a style.
void ClientSizeFor(DWORD style, int outerWidth, int outerHeight, int* clientWidth, int* clientHeight);
// Gives the window a new client size (a new surface keeping what fits) and
// invalidates it; the caller then reports WM_SIZE.
void ResizeClientLocked(WindowObject& w, int clientWidth, int clientHeight);
// The caller holds the mutex; true when the window went from valid to invalid.
bool InvalidateLocked(WindowObject& w, const RECT* rect, bool erase);

}  // namespace win32::gui
