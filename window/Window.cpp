#include "window/Window.h"

#include "foundation/ScopedLock.h"
#include "window/DeviceContext.h"

namespace {

constexpr const char* DefaultClassName = "qrtwWindow_LumirTavash";
constexpr int ApplicationIconId = 32512;

Window* ObjectOf(win32::HWND window)
{
    return reinterpret_cast<Window*>(win32::GetWindowLongPtrA(window, win32::GWLP_USERDATA));
}

}  // namespace

Window::Window()
{
    className.Assign(DefaultClassName);
}

Window::~Window()
{
    // A window that outlives its object must not reach a destroyed object.
    if (handle != nullptr && ObjectOf(handle) == this)
        win32::SetWindowLongPtrA(handle, win32::GWLP_USERDATA, 0);
}

int Window::Create(win32::HINSTANCE newInstance)
{
    if (newInstance != nullptr)
        instance = newInstance;
    win32::WNDCLASSEXA windowClass{};
    win32::CREATESTRUCTA create{};
    if (FillWindowClass(windowClass) == 0)
        return 0;
    if (FillCreateStruct(create) == 0)
        return 0;
    // Fails harmlessly when a window of this class exists already.
    win32::RegisterClassExA(&windowClass);
    win32::HWND created =
        win32::CreateWindowExA(create.dwExStyle, create.lpszClass, create.lpszName, create.style, create.x, create.y,
                               create.cx, create.cy, create.hwndParent, create.hMenu, create.hInstance, this);
    handle = created;
    return created != nullptr ? 1 : 0;
}

int Window::FillWindowClass(win32::WNDCLASSEXA& windowClass)
{
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = win32::CS_HREDRAW | win32::CS_VREDRAW | win32::CS_DBLCLKS;
    windowClass.lpfnWndProc = &Window::WindowProcedure;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = instance;
    windowClass.hIcon = win32::LoadIconA(instance, win32::MAKEINTRESOURCEA(ApplicationIconId));
    windowClass.hCursor = win32::LoadCursorA(nullptr, win32::IDC_ARROW);
    windowClass.hbrBackground =
        reinterpret_cast<win32::HBRUSH>(static_cast<win32::LONG_PTR>(win32::COLOR_SCROLLBAR + 1));
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = className.data;
    windowClass.hIconSm = nullptr;
    return 1;
}

int Window::FillCreateStruct(win32::CREATESTRUCTA& create)
{
    width += 2 * win32::GetSystemMetrics(win32::SM_CXFRAME);
    height += win32::GetSystemMetrics(win32::SM_CYCAPTION) + 2 * win32::GetSystemMetrics(win32::SM_CYFRAME);
    x = (win32::GetSystemMetrics(win32::SM_CXSCREEN) - width) / 2;
    y = (win32::GetSystemMetrics(win32::SM_CYSCREEN) - height) / 2;
    create.hInstance = instance;
    create.cy = height;
    create.cx = width;
    create.y = y;
    create.x = x;
    create.style = win32::WS_OVERLAPPEDWINDOW;
    create.lpszName = title.data;
    create.lpszClass = className.data;
    return 1;
}

win32::LRESULT Window::WindowProcedure(win32::HWND window, win32::UINT message, win32::WPARAM wParam,
                                       win32::LPARAM lParam)
{
    Window* object = ObjectOf(window);
    if (message == win32::WM_CREATE) {
        auto* create = reinterpret_cast<win32::CREATESTRUCTA*>(lParam);
        object = create != nullptr ? static_cast<Window*>(create->lpCreateParams) : nullptr;
        win32::SetWindowLongPtrA(window, win32::GWLP_USERDATA, reinterpret_cast<win32::LONG_PTR>(object));
        if (object != nullptr)
            object->handle = window;
    }
    if (object == nullptr)
        return win32::DefWindowProcA(window, message, wParam, lParam);
    ScopedLock guard(object, win32::INFINITE);
    // A handler may cause messages to the same window; once they are done,
    // the current message is again the one this handler is answering.
    CurrentMessage outer = object->current;
    object->current = CurrentMessage{window, message, wParam, lParam};
    win32::LRESULT result = object->OnMessage(message, wParam, lParam);
    object->current = outer;
    return result;
}

win32::LRESULT Window::OnMessage(win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam)
{
    using namespace win32;
    switch (message) {
    case WM_CREATE:
        return OnCreate(reinterpret_cast<CREATESTRUCTA*>(lParam));
    case WM_DESTROY:
        return OnDestroy() == 0 ? 1 : 0;
    case WM_SIZE:
        width = LOWORD(static_cast<DWORD_PTR>(lParam));
        height = HIWORD(static_cast<DWORD_PTR>(lParam));
        OnSize(SIZE{width, height});
        return 0;
    case WM_ACTIVATE:
        OnActivate(wParam, lParam);
        return 0;
    case WM_SETFOCUS:
        OnSetFocus();
        return 0;
    case WM_KILLFOCUS:
        OnKillFocus();
        return 0;
    case WM_PAINT:
        OnPaint();
        return 0;
    case WM_CLOSE:
        return OnClose();
    case WM_QUERYENDSESSION:
        return OnQueryEndSession();
    case WM_ERASEBKGND:
        OnEraseBackground();
        return 0;
    case WM_KEYDOWN:
        OnKeyDown(wParam, lParam);
        return 0;
    case WM_CHAR:
        OnChar(wParam);
        return 0;
    case WM_COMMAND:
        OnCommand(wParam, lParam);
        return 0;
    case WM_TIMER:
        OnTimer(wParam);
        return 0;
    case WM_HSCROLL:
        OnHScroll(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
        return 0;
    case WM_VSCROLL:
        OnVScroll(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
        return 0;
    case WM_MOUSEMOVE:
        OnMouseMove(Point(LOWORD(static_cast<DWORD_PTR>(lParam)), HIWORD(static_cast<DWORD_PTR>(lParam))));
        return 0;
    case WM_LBUTTONDOWN:
        OnLButtonDown();
        return 0;
    case WM_LBUTTONDBLCLK:
        OnLButtonDblClk();
        return 0;
    case WM_RBUTTONDOWN:
        OnRButtonDown();
        return 0;
    default:
        return OnDefault(message, wParam, lParam);
    }
}

int Window::OnCreate(win32::CREATESTRUCTA*)
{
    return 0;
}
int Window::OnClose()
{
    return 1;
}  // swallowed: a plain window stays open
void Window::OnActivate(win32::WPARAM, win32::LPARAM)
{
}
void Window::OnSetFocus()
{
}
void Window::OnKillFocus()
{
}
void Window::OnCommand(win32::WPARAM, win32::LPARAM)
{
}
void Window::OnKeyDown(win32::WPARAM, win32::LPARAM)
{
}
void Window::OnRButtonDown()
{
}
void Window::OnLButtonDown()
{
}
void Window::OnLButtonDblClk()
{
}
void Window::OnMouseMove(const Point&)
{
}
void Window::OnSize(const win32::SIZE&)
{
}
void Window::OnChar(win32::WPARAM)
{
}
void Window::OnTimer(win32::WPARAM)
{
}
int Window::OnQueryEndSession()
{
    return 1;
}
int Window::OnVScroll(int, int, win32::HWND)
{
    return 0;
}
int Window::OnHScroll(int, int, win32::HWND)
{
    return 0;
}
void Window::OnDraw(DeviceContext&)
{
}

int Window::OnDestroy()
{
    win32::PostQuitMessage(0);
    return 1;
}

win32::LRESULT Window::OnEraseBackground()
{
    return OnDefault(current.message, current.wParam, current.lParam);
}

win32::LRESULT Window::OnDefault(win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam)
{
    return win32::DefWindowProcA(handle, message, wParam, lParam);
}

void Window::OnPaint()
{
    win32::PAINTSTRUCT paint{};
    dc = win32::BeginPaint(handle, &paint);
    {
        DeviceContext paintDc(dc);
        OnDraw(paintDc);
        // The paint DC goes back with the objects it came with; what OnDraw
        // left selected is deleted with the DeviceContext.
        paintDc.Detach();
        win32::EndPaint(handle, &paint);
    }
    dc = nullptr;
}

void Window::AcquireDC()
{
    dc = win32::GetDC(handle);
}

void Window::ReleaseDC()
{
    if (dc != nullptr)
        win32::ReleaseDC(handle, dc);
    dc = nullptr;
}

int Window::Refresh()
{
    return win32::UpdateWindow(handle);
}

void Window::Show(int showCommand)
{
    win32::ShowWindow(handle, showCommand);
}

void Window::Hide()
{
    Show(win32::SW_HIDE);
}

void Window::Post(win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam)
{
    win32::PostMessageA(handle, message, wParam, lParam);
}
