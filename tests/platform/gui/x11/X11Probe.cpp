// A small program on the layer for the end-to-end tests of the X11 backend: a
// window with a vertical scroll bar and a tray icon. It reports on stdout, one
// line each, what it receives; the tests drive it with real pointer and key
// events and read those lines.
//   right click on the icon  -> a popup menu; "menu <id>" with what it returned
//   F2 in the window        -> a message box; "box <answer>"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Win32.h"

using namespace win32;

namespace {

constexpr UINT TrayMessage = WM_APP + 1;
constexpr UINT_PTR TickTimer = 7;  // runs while a menu or box is open
constexpr COLORREF Background = RGB(40, 160, 90);
HWND mainWindow = nullptr;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

HMENU BuildMenu()
{
    HMENU level = CreatePopupMenu();
    AppendMenuA(level, MF_STRING | MF_CHECKED, 2001, "低速");
    AppendMenuA(level, MF_STRING, 2002, "高速");
    HMENU menu = CreatePopupMenu();
    AppendMenuA(menu, MF_STRING, 1001, "ログを開く");
    AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(level), "速度");
    AppendMenuA(menu, MF_STRING | MF_GRAYED, 1002, "無効な項目");
    AppendMenuA(menu, MF_STRING, 1003, "終了");
    return menu;
}

void ShowMenu(HWND hwnd)
{
    POINT p;
    GetCursorPos(&p);
    HMENU menu = BuildMenu();
    SetForegroundWindow(hwnd);
    Say("menu-open %ld %ld", static_cast<long>(p.x), static_cast<long>(p.y));
    SetTimer(hwnd, TickTimer, 150, nullptr);
    UINT id = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, p.x, p.y, 0, hwnd, nullptr));
    KillTimer(hwnd, TickTimer);
    DestroyMenu(menu);
    Say("menu %u", id);
}

void Paint(HWND hwnd)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT r;
    GetClientRect(hwnd, &r);
    HBRUSH brush = CreateSolidBrush(Background);
    FillRect(dc, &r, brush);
    DeleteObject(brush);
    HFONT font = CreateFontA(16, 0, 0, 0, 400, 0, 0, 0, 128, 0, 0, 0, 0, "ＭＳ Ｐゴシック");
    HGDIOBJ old = SelectObject(dc, font);
    SetTextColor(dc, RGB(255, 255, 255));
    SetBkColor(dc, Background);
    RECT text{10, 10, r.right - 10, r.bottom};
    const char* line = "Zorvan の窓: ログの行 GET http://127.0.0.1/ → 200";
    DrawTextA(dc, line, -1, &text, DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, old);
    DeleteObject(font);
    EndPaint(hwnd, &ps);
    Say("paint %ld %ld %ld %ld", static_cast<long>(ps.rcPaint.left), static_cast<long>(ps.rcPaint.top),
        static_cast<long>(ps.rcPaint.right), static_cast<long>(ps.rcPaint.bottom));
}

LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    const int x = static_cast<short>(LOWORD(lParam)), y = static_cast<short>(HIWORD(lParam));
    switch (message) {
    case WM_PAINT:
        Paint(hwnd);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_TIMER:
        Say("tick");
        return 0;
    case WM_KEYDOWN:
        Say("keydown %u", static_cast<unsigned>(wParam));
        if (wParam == 'M' || wParam == 'D') {
            // The icon changes to the stopped picture with a new tip, or goes.
            NOTIFYICONDATAA nid{};
            nid.cbSize = sizeof nid;
            nid.hWnd = hwnd;
            nid.uID = 1;
            nid.uFlags = NIF_ICON | NIF_TIP;
            nid.hIcon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(103));
            std::strcpy(nid.szTip, "Zorvan 停止中");
            Say("notify %d", Shell_NotifyIconA(wParam == 'M' ? NIM_MODIFY : NIM_DELETE, &nid));
        }
        if (wParam == VK_F2) {
            SetTimer(hwnd, TickTimer, 150, nullptr);
            int answer = MessageBoxA(hwnd,
                                     "設定を保存しますか? The settings have changed and will be lost "
                                     "unless they are saved now.",
                                     "Zorvan 確認", MB_OKCANCEL | MB_ICONQUESTION);
            KillTimer(hwnd, TickTimer);
            Say("box %d", answer);
        }
        return 0;
    case WM_KEYUP:
        Say("keyup %u", static_cast<unsigned>(wParam));
        return 0;
    case WM_CHAR:
        Say("char %u", static_cast<unsigned>(wParam));
        return 0;
    case WM_LBUTTONDOWN:
        Say("lbuttondown %d %d", x, y);
        return 0;
    case WM_LBUTTONUP:
        Say("lbuttonup %d %d", x, y);
        return 0;
    case WM_LBUTTONDBLCLK:
        Say("lbuttondblclk %d %d", x, y);
        return 0;
    case WM_RBUTTONDOWN:
        Say("rbuttondown %d %d", x, y);
        return 0;
    case WM_VSCROLL: {
        SCROLLINFO si{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
        GetScrollInfo(hwnd, SB_VERT, &si);
        Say("vscroll %u %u", static_cast<unsigned>(LOWORD(wParam)), static_cast<unsigned>(HIWORD(wParam)));
        int pos = si.nPos;
        switch (LOWORD(wParam)) {
        case SB_LINEUP:
            pos -= 1;
            break;
        case SB_LINEDOWN:
            pos += 1;
            break;
        case SB_PAGEUP:
            pos -= static_cast<int>(si.nPage);
            break;
        case SB_PAGEDOWN:
            pos += static_cast<int>(si.nPage);
            break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK:
            pos = si.nTrackPos;
            break;
        default:
            break;
        }
        SCROLLINFO set{sizeof set, SIF_POS, 0, 0, 0, pos, 0};
        SetScrollInfo(hwnd, SB_VERT, &set, TRUE);
        return 0;
    }
    case WM_SIZE:
        Say("size %u %d %d", static_cast<unsigned>(wParam), x, y);
        return 0;
    case WM_CLOSE:
        Say("close");
        return 0;
    case TrayMessage:
        Say("tray %ld", static_cast<long>(lParam));
        if (lParam == WM_RBUTTONUP)
            ShowMenu(hwnd);
        return 0;
    default:
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }
}

}  // namespace

int WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = Proc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(101));
    wc.lpszClassName = "ZorvanProbe";
    if (!RegisterClassExA(&wc))
        return 2;
    mainWindow = CreateWindowExA(0, "ZorvanProbe", "Zorvan probe", WS_OVERLAPPEDWINDOW | WS_VSCROLL, 100, 100, 400, 300,
                                 nullptr, nullptr, instance, nullptr);
    if (mainWindow == nullptr)
        return 3;
    SCROLLINFO si{sizeof si, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 99, 10, 0, 0};
    SetScrollInfo(mainWindow, SB_VERT, &si, TRUE);
    ShowWindow(mainWindow, SW_SHOW);
    UpdateWindow(mainWindow);
    if (std::strstr(commandLine, "notrayicon") == nullptr) {
        NOTIFYICONDATAA nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = mainWindow;
        nid.uID = 1;
        nid.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
        nid.uCallbackMessage = TrayMessage;
        nid.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(101));
        std::strcpy(nid.szTip, "Zorvan プロキシ");
        Shell_NotifyIconA(NIM_ADD, &nid);
    }
    Say("ready %d %d", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    Say("quit %d", static_cast<int>(msg.wParam));
    return static_cast<int>(msg.wParam);
}
