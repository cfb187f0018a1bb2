// Shell_NotifyIconA: the tray icons as data; the backend shows them.
#include "platform/gui/NotifyIcon.h"

#include <algorithm>
#include <cstring>

#include "platform/gui/Backend.h"
#include "platform/gui/Shell.h"

namespace win32 {
namespace gui {

namespace {

struct TrayState {
    std::mutex mutex;
    std::vector<TrayIcon> icons;
};

TrayState& Tray()
{
    static auto* state = new TrayState;
    return *state;
}

void Apply(TrayIcon& icon, const NOTIFYICONDATAA& data)
{
    if (data.uFlags & NIF_MESSAGE)
        icon.callbackMessage = data.uCallbackMessage;
    if (data.uFlags & NIF_ICON) {
        icon.icon = data.hIcon;
        auto picture = FindIcon(data.hIcon);
        icon.picture = picture ? *picture : IconObject{};
    }
    if (data.uFlags & NIF_TIP)
        icon.tip.assign(data.szTip, strnlen(data.szTip, sizeof data.szTip));
}

}  // namespace

std::vector<TrayIcon> TrayIconsSnapshot()
{
    std::lock_guard<std::mutex> lock(Tray().mutex);
    return Tray().icons;
}

void ForgetTrayIconsOf(HWND hwnd)
{
    bool changed;
    {
        std::lock_guard<std::mutex> lock(Tray().mutex);
        auto& icons = Tray().icons;
        auto end = std::remove_if(icons.begin(), icons.end(), [&](const TrayIcon& i) { return i.hwnd == hwnd; });
        changed = end != icons.end();
        icons.erase(end, icons.end());
    }
    if (changed)
        TheBackend().TrayChanged();
}

}  // namespace gui

using namespace gui;

BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data)
{
    if (data == nullptr || data->cbSize != sizeof(NOTIFYICONDATAA) || !IsWindow(data->hWnd))
        return FALSE;
    {
        std::lock_guard<std::mutex> lock(Tray().mutex);
        auto& icons = Tray().icons;
        auto it = std::find_if(icons.begin(), icons.end(),
                               [&](const TrayIcon& i) { return i.hwnd == data->hWnd && i.id == data->uID; });
        switch (message) {
        case NIM_ADD: {
            if (it != icons.end())
                return FALSE;
            TrayIcon icon;
            icon.hwnd = data->hWnd;
            icon.id = data->uID;
            Apply(icon, *data);
            icons.push_back(std::move(icon));
            break;
        }
        case NIM_MODIFY:
            if (it == icons.end())
                return FALSE;
            Apply(*it, *data);
            break;
        case NIM_DELETE:
            if (it == icons.end())
                return FALSE;
            icons.erase(it);
            break;
        default:
            return FALSE;
        }
    }
    TheBackend().TrayChanged();
    return TRUE;
}

}  // namespace win32
