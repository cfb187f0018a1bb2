// The X11 backend's speed, in a program on the layer (run on an X server by
// run.sh):
//   x11-bench paint  -- InvalidateRect to the pixels on the server (XSync) for a
//                       full 1920 x 1080 client and for one changed log line
//   x11-bench menu   -- a tray icon whose right click opens a popup menu (the
//                       observer times the click to the menu's map)
//                       or whose host clicks choose in it (x11-sni-click times
//                       a click to the changed menu reaching the host)
//   x11-bench idle   -- a tray icon and a hidden window, nothing else
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/Win32.h"

using namespace win32;

namespace {

constexpr UINT TrayMessage = WM_APP + 1;
constexpr int Width = 1920, Height = 1080, LineHeight = 16;
bool painted = false;
int colour = 0;
bool limited = true;  // the check mark that a choice of item 2 flips

double NowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        HBRUSH brush = CreateSolidBrush(RGB(colour & 0xFF, 80, 160));
        FillRect(dc, &ps.rcPaint, brush);
        DeleteObject(brush);
        EndPaint(hwnd, &ps);
        painted = true;
        return 0;
    }
    case WM_ERASEBKGND:
        return 1;
    case TrayMessage:
        if (lParam == WM_RBUTTONUP) {
            HMENU menu = CreatePopupMenu();
            AppendMenuA(menu, MF_STRING, 1, "ログを開く");
            AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuA(menu, MF_STRING | (limited ? MF_CHECKED : 0), 2, "速度制限");
            AppendMenuA(menu, MF_STRING, 3, "終了");
            POINT p;
            GetCursorPos(&p);
            SetForegroundWindow(hwnd);
            if (TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, p.x, p.y, 0, hwnd, nullptr) == 2)
                limited = !limited;
            DestroyMenu(menu);
        }
        return 0;
    default:
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
}

// Dispatches until the window has painted once more; the backend returns from the
// paint once the server holds the pixels (XSync).
void PaintOnce(HWND hwnd, const RECT* area)
{
    painted = false;
    ++colour;
    InvalidateRect(hwnd, area, FALSE);
    MSG m;
    while (!painted && GetMessageA(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
}

void Report(const char* what, std::vector<double>& ms, double target)
{
    std::sort(ms.begin(), ms.end());
    double median = ms[ms.size() / 2], p95 = ms[ms.size() * 95 / 100];
    std::printf("%-34s median %7.3f ms  p95 %7.3f ms  max %7.3f ms  (target <= %.0f ms: %s)\n", what, median, p95,
                ms.back(), target, median <= target ? "PASS" : "FAIL");
}

int Paint(HWND hwnd)
{
    ShowWindow(hwnd, SW_SHOW);
    for (int i = 0; i < 20; ++i)
        PaintOnce(hwnd, nullptr);  // mapped, segment made, caches warm
    std::vector<double> full, line;
    for (int i = 0; i < 200; ++i) {
        double t0 = NowMs();
        PaintOnce(hwnd, nullptr);
        full.push_back(NowMs() - t0);
        RECT r{0, (i * LineHeight) % (Height - LineHeight), Width, 0};
        r.bottom = r.top + LineHeight;
        t0 = NowMs();
        PaintOnce(hwnd, &r);
        line.push_back(NowMs() - t0);
    }
    const char* shm = std::getenv("ZORVAN_X11_NO_SHM");
    std::printf("present path: %s\n", shm && shm[0] == '1' ? "XPutImage" : "MIT-SHM (XShmPutImage)");
    Report("full 1920 x 1080 window", full, 5);
    Report("one changed line (1920 x 16)", line, 1);
    return 0;
}

}  // namespace

int WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.hInstance = instance;
    wc.lpszClassName = "ZorvanBench";
    RegisterClassExA(&wc);
    // The outer size whose client is 1920 x 1080 with the frame, caption and scroll bar.
    HWND hwnd = CreateWindowExA(0, "ZorvanBench", "Zorvan bench", WS_OVERLAPPEDWINDOW | WS_VSCROLL, 0, 0,
                                Width + 8 + 17, Height + 8 + 23, nullptr, nullptr, instance, nullptr);
    if (std::strcmp(commandLine, "paint") == 0)
        return Paint(hwnd);
    NOTIFYICONDATAA nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = 1;
    nid.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    nid.uCallbackMessage = TrayMessage;
    nid.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(101));
    std::strcpy(nid.szTip, "Zorvan");
    Shell_NotifyIconA(NIM_ADD, &nid);
    std::printf("ready\n");
    std::fflush(stdout);
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    Shell_NotifyIconA(NIM_DELETE, &nid);
    return 0;
}
