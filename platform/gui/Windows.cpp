// Window classes and windows: creation with its message sequence (WM_NCCREATE,
// WM_CREATE, WM_SIZE, WM_MOVE), destruction, showing, frame metrics, the
// user-data slot and the default window procedure.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/gui/Backend.h"
#include "platform/gui/GdiObjects.h"
#include "platform/gui/Handles.h"
#include "platform/gui/NotifyIcon.h"
#include "platform/gui/WindowState.h"

namespace win32 {
namespace gui {

UserState& User()
{
    static UserState* state = new UserState;
    return *state;
}

std::shared_ptr<WindowObject> FindWindowLocked(HWND hwnd)
{
    auto& windows = User().windows;
    auto it = windows.find(HandleKey(hwnd));
    if (it == windows.end())
        return nullptr;
    return it->second;
}

std::shared_ptr<WindowObject> FindWindowObject(HWND hwnd)
{
    if (hwnd == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(User().mutex);
    return FindWindowLocked(hwnd);
}

LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto it = User().windows.find(HandleKey(hwnd));
        if (it != User().windows.end())
            proc = it->second->proc;
    }
    if (proc == nullptr)
        return 0;
    return proc(hwnd, message, wParam, lParam);
}

void Notify(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto w = FindWindowObject(hwnd);
    if (!w)
        return;
    if (w->queue->IsCurrentThread())
        CallProc(hwnd, message, wParam, lParam);
    else
        PostMessageA(hwnd, message, wParam, lParam);
}

namespace {

std::string Lower(const char* text)
{
    std::string s = text ? text : "";
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::shared_ptr<WindowClass> FindClassLocked(LPCSTR name)
{
    auto& classes = User().classes;
    if (name == nullptr)
        return nullptr;
    if (IS_INTRESOURCE(name)) {
        ATOM atom = static_cast<ATOM>(reinterpret_cast<UINT_PTR>(name));
        for (auto& [key, cls] : classes)
            if (cls->atom == atom)
                return cls;
        return nullptr;
    }
    auto it = classes.find(Lower(name));
    return it == classes.end() ? nullptr : it->second;
}

int FrameX(DWORD style)
{
    if (style & WS_THICKFRAME)
        return GetSystemMetrics(SM_CXSIZEFRAME);
    if (style & WS_DLGFRAME)
        return GetSystemMetrics(SM_CXFIXEDFRAME);
    if (style & WS_BORDER)
        return GetSystemMetrics(SM_CXBORDER);
    return 0;
}

int FrameY(DWORD style)
{
    if (style & WS_THICKFRAME)
        return GetSystemMetrics(SM_CYSIZEFRAME);
    if (style & WS_DLGFRAME)
        return GetSystemMetrics(SM_CYFIXEDFRAME);
    if (style & WS_BORDER)
        return GetSystemMetrics(SM_CYBORDER);
    return 0;
}

bool IsOwnerThread(const WindowObject& w)
{
    return w.queue->IsCurrentThread();
}

}  // namespace

void ClientSizeFor(DWORD style, int outerWidth, int outerHeight, int* clientWidth, int* clientHeight)
{
    int w = outerWidth - 2 * FrameX(style) - ((style & WS_VSCROLL) ? GetSystemMetrics(SM_CXVSCROLL) : 0);
    int h = outerHeight - 2 * FrameY(style) -
        ((style & WS_CAPTION) == WS_CAPTION ? GetSystemMetrics(SM_CYCAPTION) : 0) -
        ((style & WS_HSCROLL) ? GetSystemMetrics(SM_CYHSCROLL) : 0);
    *clientWidth = std::clamp(w, 0, MaxSurfaceSide);
    *clientHeight = std::clamp(h, 0, MaxSurfaceSide);
}

void ResizeClientLocked(WindowObject& w, int clientWidth, int clientHeight)
{
    clientWidth = std::clamp(clientWidth, 0, MaxSurfaceSide);
    clientHeight = std::clamp(clientHeight, 0, MaxSurfaceSide);
    if (clientWidth != w.clientWidth || clientHeight != w.clientHeight) {
        auto fresh = std::make_shared<Surface>(clientWidth, clientHeight);
        if (w.surface) {
            std::lock_guard<std::mutex> lock(w.surface->mutex);
            int cw = std::min(clientWidth, w.surface->width), ch = std::min(clientHeight, w.surface->height);
            for (int y = 0; y < ch; ++y)
                std::copy_n(w.surface->Row(y), cw, fresh->Row(y));
        }
        w.surface = std::move(fresh);
        w.clientWidth = clientWidth;
        w.clientHeight = clientHeight;
    }
    InvalidateLocked(w, nullptr, true);
}

bool InvalidateLocked(WindowObject& w, const RECT* rect, bool erase)
{
    RECT r = rect ? *rect : RECT{0, 0, w.clientWidth, w.clientHeight};
    if (!ClipRect(r, w.clientWidth, w.clientHeight))
        return false;
    bool wasValid = !w.invalid;
    if (wasValid) {
        w.invalidRect = r;
        w.invalidSince = NowMs();
        w.invalid = true;
    } else {
        w.invalidRect.left = std::min(w.invalidRect.left, r.left);
        w.invalidRect.top = std::min(w.invalidRect.top, r.top);
        w.invalidRect.right = std::max(w.invalidRect.right, r.right);
        w.invalidRect.bottom = std::max(w.invalidRect.bottom, r.bottom);
    }
    if (erase)
        w.erase = true;
    return wasValid;
}

}  // namespace gui

using namespace gui;

// ---- classes ----------------------------------------------------------------------

ATOM RegisterClassExA(const WNDCLASSEXA* wc)
{
    if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEXA) || wc->lpfnWndProc == nullptr ||
        wc->lpszClassName == nullptr || IS_INTRESOURCE(wc->lpszClassName) || wc->lpszClassName[0] == '\0')
        return 0;
    std::lock_guard<std::mutex> lock(User().mutex);
    std::string key = Lower(wc->lpszClassName);
    if (User().classes.count(key))
        return 0;
    auto cls = std::make_shared<WindowClass>();
    cls->name = wc->lpszClassName;
    cls->atom = User().nextAtom++;
    cls->style = wc->style;
    cls->proc = wc->lpfnWndProc;
    cls->instance = wc->hInstance;
    cls->icon = wc->hIcon;
    cls->iconSmall = wc->hIconSm;
    cls->cursor = wc->hCursor;
    cls->background = wc->hbrBackground;
    if (wc->lpszMenuName && !IS_INTRESOURCE(wc->lpszMenuName))
        cls->menuName = wc->lpszMenuName;
    cls->classExtra = wc->cbClsExtra;
    cls->windowExtra = wc->cbWndExtra;
    User().classes.emplace(key, cls);
    return cls->atom;
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE)
{
    std::lock_guard<std::mutex> lock(User().mutex);
    auto cls = FindClassLocked(className);
    if (!cls)
        return FALSE;
    for (auto& [key, w] : User().windows)
        if (w->cls == cls)
            return FALSE;  // still in use
    User().classes.erase(Lower(cls->name.c_str()));
    return TRUE;
}

BOOL GetClassInfoExA(HINSTANCE, LPCSTR className, WNDCLASSEXA* wc)
{
    if (wc == nullptr)
        return FALSE;
    std::lock_guard<std::mutex> lock(User().mutex);
    auto cls = FindClassLocked(className);
    if (!cls)
        return FALSE;
    wc->cbSize = sizeof(WNDCLASSEXA);
    wc->style = cls->style;
    wc->lpfnWndProc = cls->proc;
    wc->cbClsExtra = cls->classExtra;
    wc->cbWndExtra = cls->windowExtra;
    wc->hInstance = cls->instance;
    wc->hIcon = cls->icon;
    wc->hCursor = cls->cursor;
    wc->hbrBackground = cls->background;
    wc->lpszMenuName = nullptr;
    wc->lpszClassName = className;
    wc->hIconSm = cls->iconSmall;
    return cls->atom;
}

// ---- windows ----------------------------------------------------------------------

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param)
{
    auto queue = CurrentQueue();
    auto w = std::make_shared<WindowObject>();
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        w->cls = FindClassLocked(className);
        if (!w->cls)
            return nullptr;
        if (parent != nullptr && !FindWindowLocked(parent))
            return nullptr;
    }
    if (x == CW_USEDEFAULT)
        x = y = 64;
    if (width == CW_USEDEFAULT) {
        width = 640 + 2 * FrameX(style);
        height = 480 + 2 * FrameY(style) + GetSystemMetrics(SM_CYCAPTION);
    }
    width = std::clamp(width, 0, MaxSurfaceSide);
    height = std::clamp(height, 0, MaxSurfaceSide);
    w->queue = queue;
    w->proc = w->cls->proc;
    w->style = style & ~WS_VISIBLE;
    w->exStyle = exStyle;
    w->title = windowName ? windowName : "";
    w->instance = instance;
    w->parent = parent;
    w->id = reinterpret_cast<LONG_PTR>(menu);
    w->outer = RECT{x, y, x + width, y + height};
    w->bigIcon = w->cls->icon;
    w->smallIcon = w->cls->iconSmall;
    int cw, ch;
    ClientSizeFor(style, width, height, &cw, &ch);
    w->surface = std::make_shared<Surface>(cw, ch);
    w->clientWidth = cw;
    w->clientHeight = ch;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        w->hwnd = HandleFromKey<HWND>(NewHandleValue());
        User().windows.emplace(HandleKey(w->hwnd), w);
        queue->windows.push_back(w);
    }
    HWND hwnd = w->hwnd;
    TheBackend().WindowCreated(hwnd);

    CREATESTRUCTA cs{param,      instance,  menu,   parent, height, width, y, x, static_cast<LONG>(style),
                     windowName, className, exStyle};
    if (!CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) ||
        CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    if (!IsWindow(hwnd))
        return nullptr;  // the procedure destroyed it
    CallProc(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(static_cast<WORD>(cw), static_cast<WORD>(ch)));
    CallProc(hwnd, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(x + FrameX(style)), static_cast<WORD>(y)));
    if (style & WS_VISIBLE)
        ShowWindow(hwnd, SW_SHOW);
    return IsWindow(hwnd) ? hwnd : nullptr;
}

BOOL DestroyWindow(HWND hwnd)
{
    std::shared_ptr<WindowObject> w;
    bool wasVisible;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        w = FindWindowLocked(hwnd);
        if (!w || w->destroying || !IsOwnerThread(*w))
            return FALSE;
        w->destroying = true;
        wasVisible = w->visible;
        w->visible = false;
    }
    if (wasVisible)
        TheBackend().WindowShown(hwnd, false);
    // The window still answers (user data, IsWindow) while its procedure gets
    // the last messages; a second DestroyWindow from inside them is refused.
    CallProc(hwnd, WM_DESTROY, 0, 0);
    CallProc(hwnd, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        User().windows.erase(HandleKey(hwnd));
        auto& mine = w->queue->windows;
        mine.erase(std::remove(mine.begin(), mine.end(), w), mine.end());
        if (User().foreground == hwnd)
            User().foreground = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(w->queue->mutex);
        auto& timers = w->queue->timers;
        timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.hwnd == hwnd; }),
                     timers.end());
        auto& posted = w->queue->posted;
        posted.erase(
            std::remove_if(posted.begin(), posted.end(), [&](const QueuedMessage& m) { return m.msg.hwnd == hwnd; }),
            posted.end());
    }
    ForgetTrayIconsOf(hwnd);
    TheBackend().WindowDestroyed(hwnd);
    return TRUE;
}

BOOL IsWindow(HWND hwnd)
{
    return FindWindowObject(hwnd) ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(User().mutex);
    auto w = FindWindowLocked(hwnd);
    return w && w->visible ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(User().mutex);
    auto w = FindWindowLocked(hwnd);
    return w && w->minimized ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int command)
{
    bool wasVisible, visible, minimizedNow, restoredNow;
    int cw, ch;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w)
            return FALSE;
        wasVisible = w->visible;
        bool wasMinimized = w->minimized;
        switch (command) {
        case SW_HIDE:
            w->visible = false;
            break;
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
        case SW_SHOWMINNOACTIVE:
            w->visible = true;
            w->minimized = true;
            break;
        default:
            // Showing a window also brings it back from the icon: a desktop
            // window manager maps a hidden window at its normal size.
            w->visible = true;
            w->minimized = false;
            break;
        }
        visible = w->visible;
        minimizedNow = w->minimized && !wasMinimized;
        restoredNow = !w->minimized && wasMinimized;
        w->style =
            (w->style & ~(WS_VISIBLE | WS_MINIMIZE)) | (w->visible ? WS_VISIBLE : 0) | (w->minimized ? WS_MINIMIZE : 0);
        if (visible && !wasVisible)
            InvalidateLocked(*w, nullptr, true);
        cw = w->clientWidth;
        ch = w->clientHeight;
    }
    if (visible != wasVisible) {
        Notify(hwnd, WM_SHOWWINDOW, visible ? TRUE : FALSE, 0);
        TheBackend().WindowShown(hwnd, visible);
    }
    if (minimizedNow)
        Notify(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
    if (restoredNow)
        Notify(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(static_cast<WORD>(cw), static_cast<WORD>(ch)));
    if (visible && !wasVisible) {
        auto w = FindWindowObject(hwnd);
        if (w)
            w->queue->Wake();
    }
    return wasVisible ? TRUE : FALSE;
}

BOOL GetClientRect(HWND hwnd, LPRECT rect)
{
    if (rect == nullptr)
        return FALSE;
    std::lock_guard<std::mutex> lock(User().mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w)
        return FALSE;
    *rect = w->minimized ? RECT{0, 0, 0, 0} : RECT{0, 0, w->clientWidth, w->clientHeight};
    return TRUE;
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect)
{
    if (rect == nullptr)
        return FALSE;
    std::lock_guard<std::mutex> lock(User().mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w)
        return FALSE;
    *rect = w->outer;
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL)
{
    int cw, ch;
    bool sized;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w)
            return FALSE;
        width = std::clamp(width, 0, MaxSurfaceSide);
        height = std::clamp(height, 0, MaxSurfaceSide);
        w->outer = RECT{x, y, x + width, y + height};
        ClientSizeFor(w->style, width, height, &cw, &ch);
        sized = cw != w->clientWidth || ch != w->clientHeight;
        ResizeClientLocked(*w, cw, ch);
    }
    TheBackend().WindowChanged(hwnd);
    if (sized)
        Notify(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(static_cast<WORD>(cw), static_cast<WORD>(ch)));
    Notify(hwnd, WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)));
    auto w = FindWindowObject(hwnd);
    if (w)
        w->queue->Wake();
    return TRUE;
}

BOOL SetWindowTextA(HWND hwnd, LPCSTR text)
{
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w)
            return FALSE;
        w->title = text ? text : "";
    }
    TheBackend().WindowChanged(hwnd);
    return TRUE;
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return 0;
    std::lock_guard<std::mutex> lock(User().mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w) {
        buffer[0] = '\0';
        return 0;
    }
    size_t n = std::min(w->title.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, w->title.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index)
{
    std::lock_guard<std::mutex> lock(User().mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w)
        return 0;
    switch (index) {
    case GWLP_USERDATA:
        return w->userData;
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_ID:
        return w->id;
    case GWL_STYLE:
        return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE:
        return static_cast<LONG_PTR>(w->exStyle);
    default:
        return 0;
    }
}

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value)
{
    std::lock_guard<std::mutex> lock(User().mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w)
        return 0;
    LONG_PTR old = 0;
    switch (index) {
    case GWLP_USERDATA:
        old = w->userData;
        w->userData = value;
        break;
    case GWLP_WNDPROC:
        if (value == 0)
            return 0;
        old = reinterpret_cast<LONG_PTR>(w->proc);
        w->proc = reinterpret_cast<WNDPROC>(value);
        break;
    case GWLP_HINSTANCE:
        old = reinterpret_cast<LONG_PTR>(w->instance);
        w->instance = reinterpret_cast<HINSTANCE>(value);
        break;
    case GWLP_ID:
        old = w->id;
        w->id = value;
        break;
    case GWL_EXSTYLE:
        old = static_cast<LONG_PTR>(w->exStyle);
        w->exStyle = static_cast<DWORD>(value);
        break;
    default:
        return 0;
    }
    return old;
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

LRESULT DefWindowProcA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        if (BeginPaint(hwnd, &ps))
            EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_ERASEBKGND: {
        HBRUSH brush = nullptr;
        {
            std::lock_guard<std::mutex> lock(User().mutex);
            auto w = FindWindowLocked(hwnd);
            if (w)
                brush = w->cls->background;
        }
        RECT r;
        if (brush == nullptr || !GetClientRect(hwnd, &r))
            return 0;
        FillRect(reinterpret_cast<HDC>(wParam), &r, brush);
        return 1;
    }
    case WM_SETTEXT:
        return SetWindowTextA(hwnd, reinterpret_cast<LPCSTR>(lParam));
    case WM_GETTEXT:
        return GetWindowTextA(hwnd, reinterpret_cast<LPSTR>(lParam), static_cast<int>(wParam));
    case WM_GETTEXTLENGTH: {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd);
        return w ? static_cast<LRESULT>(w->title.size()) : 0;
    }
    case WM_SETICON: {
        HICON old;
        {
            std::lock_guard<std::mutex> lock(User().mutex);
            auto w = FindWindowLocked(hwnd);
            if (!w)
                return 0;
            HICON& slot = wParam == ICON_BIG ? w->bigIcon : w->smallIcon;
            old = slot;
            slot = reinterpret_cast<HICON>(lParam);
        }
        TheBackend().WindowChanged(hwnd);
        return reinterpret_cast<LRESULT>(old);
    }
    case WM_GETICON: {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w)
            return 0;
        return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? w->bigIcon : w->smallIcon);
    }
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_SYSCOMMAND:
        switch (wParam & 0xFFF0) {
        case 0xF060:
            SendMessageA(hwnd, WM_CLOSE, 0, 0);
            break;  // SC_CLOSE
        case 0xF020:
            ShowWindow(hwnd, SW_MINIMIZE);
            break;  // SC_MINIMIZE
        case 0xF120:
            ShowWindow(hwnd, SW_RESTORE);
            break;  // SC_RESTORE
        default:
            break;
        }
        return 0;
    default:
        return 0;
    }
}

BOOL SetForegroundWindow(HWND hwnd)
{
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        if (!FindWindowLocked(hwnd))
            return FALSE;
        User().foreground = hwnd;
    }
    return TheBackend().SetForeground(hwnd) ? TRUE : FALSE;
}

HWND GetForegroundWindow()
{
    std::lock_guard<std::mutex> lock(User().mutex);
    return User().foreground;
}

BOOL GetCursorPos(LPPOINT point)
{
    if (point == nullptr)
        return FALSE;
    *point = TheBackend().QueryCursorPos();
    return TRUE;
}

BOOL SetCursorPos(int x, int y)
{
    TheBackend().SetCursorPos(POINT{x, y});
    return TRUE;
}

int GetSystemMetrics(int index)
{
    switch (index) {
    case SM_CXSCREEN:
        return TheBackend().ScreenSize().cx;
    case SM_CYSCREEN:
        return TheBackend().ScreenSize().cy;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CYVSCROLL:
    case SM_CXHSCROLL:
        return 17;
    case SM_CYVTHUMB:
    case SM_CXHTHUMB:
        return 17;
    case SM_CYCAPTION:
        return 23;
    case SM_CXBORDER:
    case SM_CYBORDER:
        return 1;
    case SM_CXFIXEDFRAME:
    case SM_CYFIXEDFRAME:
        return 3;
    case SM_CXSIZEFRAME:
    case SM_CYSIZEFRAME:
        return 4;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    case SM_CYMENU:
        return 20;
    case SM_CMONITORS:
        return std::string_view(TheBackend().Name()) == "headless" ? 0 : 1;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
        return 4;
    default:
        return 0;
    }
}

DWORD GetSysColor(int index)
{
    switch (index) {
    case COLOR_SCROLLBAR:
        return RGB(212, 208, 200);
    case COLOR_BACKGROUND:
        return RGB(58, 110, 165);
    case COLOR_MENU:
    case COLOR_BTNFACE:
        return RGB(236, 233, 216);
    case COLOR_WINDOW:
        return RGB(255, 255, 255);
    case COLOR_WINDOWFRAME:
    case COLOR_MENUTEXT:
    case COLOR_WINDOWTEXT:
    case COLOR_BTNTEXT:
        return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT:
        return RGB(49, 106, 197);
    case COLOR_HIGHLIGHTTEXT:
        return RGB(255, 255, 255);
    case COLOR_GRAYTEXT:
        return RGB(128, 128, 128);
    default:
        return RGB(192, 192, 192);
    }
}

HBRUSH GetSysColorBrush(int index)
{
    if (index < 0 || index > 30)
        return nullptr;
    return SysColorBrush(index);
}

}  // namespace win32
