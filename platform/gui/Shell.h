// The notification-area (tray) icon of the platform layer. The record has the
// fields of the original, 88-byte Win32 form; cbSize holds sizeof of ours.
// Callback messages reach the owner window with the icon id in wParam and the
// mouse message in lParam (512 move, 513 / 514 left down / up, 515 left double
// click, 516 / 517 right down / up).
#pragma once

#include "platform/Types.h"

namespace win32 {

constexpr DWORD NIM_ADD = 0x00000000;
constexpr DWORD NIM_MODIFY = 0x00000001;
constexpr DWORD NIM_DELETE = 0x00000002;

constexpr UINT NIF_MESSAGE = 0x00000001;
constexpr UINT NIF_ICON = 0x00000002;
constexpr UINT NIF_TIP = 0x00000004;

struct NOTIFYICONDATAA {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    CHAR szTip[64];
};
using NOTIFYICONDATA = NOTIFYICONDATAA;
using PNOTIFYICONDATAA = NOTIFYICONDATAA*;

// NIM_ADD fails for an icon (window, id) that exists, NIM_MODIFY and NIM_DELETE
// for one that does not; the window must exist. The icon's picture is copied, so
// the caller may destroy its icon afterwards.
BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data);
inline BOOL Shell_NotifyIcon(DWORD message, PNOTIFYICONDATAA data)
{
    return Shell_NotifyIconA(message, data);
}

}  // namespace win32
