// The notification-area icons the program has added. The shell keeps its own
// copy of each picture, so the program may destroy its icon handle afterwards.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/gui/Icons.h"

namespace win32::gui {

struct TrayIcon {
    HWND hwnd = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    HICON icon = nullptr;
    IconObject picture;
    std::string tip;
};

std::vector<TrayIcon> TrayIconsSnapshot();
// A window that goes away takes its icons with it.
void ForgetTrayIconsOf(HWND hwnd);

}  // namespace win32::gui
