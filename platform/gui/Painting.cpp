// Invalid regions and the paint cycle: InvalidateRect from any thread marks
// the window and wakes its thread once; the thread makes up one WM_PAINT when
// its queue is otherwise empty; BeginPaint takes the region, EndPaint and
// ReleaseDC hand the surface to the backend for showing.
#include "platform/gui/Backend.h"
#include "platform/gui/GdiObjects.h"
#include "platform/gui/WindowState.h"

namespace win32 {

using namespace gui;

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase)
{
    std::vector<std::shared_ptr<ThreadQueue>> wake;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        if (hwnd == nullptr) {
            for (auto& [key, w] : User().windows)
                if (!w->destroying && InvalidateLocked(*w, rect, erase != FALSE))
                    wake.push_back(w->queue);
        } else {
            auto w = FindWindowLocked(hwnd);
            if (!w)
                return FALSE;
            if (InvalidateLocked(*w, rect, erase != FALSE))
                wake.push_back(w->queue);
        }
    }
    for (auto& q : wake)
        q->Wake();
    return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT*)
{
    std::lock_guard<std::mutex> lock(User().mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w)
        return FALSE;
    w->invalid = false;
    w->erase = false;
    return TRUE;
}

HDC BeginPaint(HWND hwnd, LPPAINTSTRUCT ps)
{
    if (ps == nullptr)
        return nullptr;
    std::shared_ptr<Surface> surface;
    RECT area;
    bool erase;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w)
            return nullptr;
        area = w->invalid ? w->invalidRect : RECT{0, 0, 0, 0};
        erase = w->invalid && w->erase;
        w->invalid = false;
        w->erase = false;
        surface = w->surface;
    }
    HDC hdc = CreateWindowDC(hwnd, surface);
    *ps = PAINTSTRUCT{};
    ps->hdc = hdc;
    ps->rcPaint = area;
    ps->fErase = erase ? (SendMessageA(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) == 0) : FALSE;
    return hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps)
{
    if (ps == nullptr || !ReleaseWindowDC(hwnd, ps->hdc))
        return FALSE;
    // Only what the paint was asked to cover reaches the screen.
    if (hwnd != nullptr && IsWindow(hwnd))
        TheBackend().Present(hwnd, &ps->rcPaint);
    return TRUE;
}

HDC GetDC(HWND hwnd)
{
    if (hwnd == nullptr)
        return CreateWindowDC(nullptr, nullptr);
    auto w = FindWindowObject(hwnd);
    if (!w)
        return nullptr;
    std::shared_ptr<Surface> surface;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        surface = w->surface;
    }
    return CreateWindowDC(hwnd, surface);
}

int ReleaseDC(HWND hwnd, HDC hdc)
{
    if (!ReleaseWindowDC(hwnd, hdc))
        return 0;
    if (hwnd != nullptr && IsWindow(hwnd))
        TheBackend().Present(hwnd, nullptr);
    return 1;
}

BOOL UpdateWindow(HWND hwnd)
{
    auto w = FindWindowObject(hwnd);
    if (!w)
        return FALSE;
    bool paint;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        paint = w->invalid && w->visible && !w->minimized;
    }
    if (paint && w->queue->IsCurrentThread())
        CallProc(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

}  // namespace win32
