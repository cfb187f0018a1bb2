#include "app/LogWindow.h"

#include <atomic>
#include <cstdio>

#include "app/Application.h"
#include "foundation/ScopedLock.h"
#include "window/Menu.h"

namespace {

constexpr const char* BannerTitle = "Zorvan's Log Window    Ver 1.10";
constexpr const char* BannerNotice = "Http Proxy Server for HTTP/1.1 - made by Zorvan Teskel";
constexpr const char* BannerCopyright = "Copyright (c) Zorvan Teskel. All rights reserved.";
constexpr int BannerStyle = 1;
constexpr const char* ListeningText = "Http Proxy Server listens on ";

constexpr const char* RateLabelFormat = "%.2f Kbps ( %.2f KByte/Sec )";

// The mouse messages the tray icon reports in lParam.
constexpr win32::LPARAM LeftDoubleClick = 515;
constexpr win32::LPARAM RightButtonDown = 516;

Application& App()
{
    return *static_cast<Application*>(GetApplication());
}

// A log switch flipped by the menu; session threads read it without a lock.
void Toggle(int& logSwitch)
{
    std::atomic_ref<int> value(logSwitch);
    value.store(value.load(std::memory_order_relaxed) == 1 ? 0 : 1, std::memory_order_relaxed);
}

int SwitchValue(int& logSwitch)
{
    return std::atomic_ref<int>(logSwitch).load(std::memory_order_relaxed);
}

win32::NOTIFYICONDATAA TrayRecord(win32::HWND window, win32::UINT flags)
{
    win32::NOTIFYICONDATAA record{};
    record.cbSize = sizeof record;
    record.hWnd = window;
    record.uID = LogWindow::TrayIconId;
    record.uFlags = flags;
    return record;
}

}  // namespace

LogWindow::LogWindow()
{
    Application& app = App();
    TextString appTitle;
    app.GetTitle(appTitle);
    title.Assign(appTitle);
    lineLimit = LineLimit;
    ActivityFlag.Set(0);

    Create(app.GetInstanceHandle());
    {
        ScopedLock guard(this);
        SetTextStyle(BannerStyle, 0);
        AddLine(BannerTitle, nullptr);
    }
    AddStyledLine(BannerNotice, BannerStyle, nullptr);
    AddStyledLine(BannerCopyright, BannerStyle, nullptr);
    AddStyledLine("", BannerStyle, nullptr);

    const win32::HICON idle = app.IdleIcon ? app.IdleIcon->Handle() : nullptr;
    if (handle != nullptr) {
        win32::SendMessageA(handle, win32::WM_SETICON, win32::ICON_BIG, reinterpret_cast<win32::LPARAM>(idle));
    }
    win32::NOTIFYICONDATAA record = TrayRecord(handle, win32::NIF_MESSAGE | win32::NIF_ICON | win32::NIF_TIP);
    record.uCallbackMessage = TrayMessage;
    record.hIcon = idle;
    win32::lstrcpynA(record.szTip, appTitle.data, sizeof record.szTip);
    win32::Shell_NotifyIconA(win32::NIM_ADD, &record);
}

LogWindow::~LogWindow()
{
    win32::NOTIFYICONDATAA record = TrayRecord(handle, 0);
    win32::Shell_NotifyIconA(win32::NIM_DELETE, &record);
    if (handle != nullptr) {
        win32::DestroyWindow(handle);
        handle = nullptr;
    }
}

void LogWindow::SayListening(const char* where)
{
    TextString line(ListeningText);
    line.Append(where);
    AddStyledLine(line.data, BannerStyle, nullptr);
    AddStyledLine("", BannerStyle, nullptr);
}

int LogWindow::OnCreate(win32::CREATESTRUCTA*)
{
    win32::SetTimer(handle, TimerId, TimerPeriodMs, nullptr);
    SyncRefillTimer();
    return 0;
}

void LogWindow::SyncRefillTimer()
{
    if (handle == nullptr) {
        return;
    }
    if (App().Throttle.GetSmooth() != 0) {
        win32::SetTimer(handle, SmoothTimerId, RecvThrottle::SmoothRefillPeriodMs, nullptr);
    } else {
        win32::KillTimer(handle, SmoothTimerId);
    }
}

int LogWindow::OnDestroy()
{
    return 1;
}

void LogWindow::OnTimer(win32::WPARAM id)
{
    RecvThrottle& throttle = App().Throttle;
    if (id == SmoothTimerId) {
        throttle.RefillFromTimer();
        return;
    }
    Post(TrayMessage, 0, 0);
    if (throttle.GetSmooth() == 0) {
        throttle.RefillFromTimer();
    }
}

win32::LRESULT LogWindow::OnDefault(win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam)
{
    ScopedUnlock unlocked(this);
    if (message == win32::WM_SETTINGCHANGE) {
        App().ReReadSettings();
        return 0;
    }
    if (message != TrayMessage) {
        return win32::DefWindowProcA(handle, message, wParam, lParam);
    }
    if (lParam == LeftDoubleClick) {
        Show(win32::SW_SHOW);
    } else if (lParam == RightButtonDown) {
        TrackTrayMenu();
    }
    RefreshTrayIcon();
    ActivityFlag.Set(0);
    return 0;
}

void LogWindow::TrackTrayMenu()
{
    Application& app = App();
    PopupMenu menu;
    PopupMenu rates;
    menu.Create();
    rates.Create();

    const int level = app.Throttle.GetLevel();
    int table[RecvThrottle::LevelCount];
    app.Throttle.GetRates(table);
    rates.AppendItem("Full Power", FullPowerId, level == RecvThrottle::FullPower, 0, 0, 0);
    rates.AppendSeparator();
    for (int i = 0; i < RecvThrottle::LevelCount; ++i) {
        const double bytes = table[i];
        char label[64];
        std::snprintf(label, sizeof label, RateLabelFormat, bytes * 10 / 1000, bytes / 1000);
        rates.AppendItem(label, FirstRateId + static_cast<win32::UINT>(i), level == i, 0, 0, 0);
    }

    menu.AppendSubMenu("Recv Performance", rates);
    menu.AppendSeparator();
    menu.AppendItem("Show Log Window", ShowLogWindowId, 0, 0, 0, 0);
    menu.AppendItem("Save Log", SaveLogId, 0, 0, 0, 0);
    menu.AppendSeparator();
    menu.AppendItem("Output Normal Log", NormalLogId, SwitchValue(app.NormalLogSwitch) != 0, 0, 0, 0);
    menu.AppendItem("Output System Log", SystemLogId, SwitchValue(app.SystemLogSwitch) != 0, 0, 0, 0);
    menu.AppendSeparator();
    menu.AppendItem("Force Exit All Sessions", ForceExitId, 0, 0, 0, 0);
    menu.AppendSeparator();
    if (app.ServiceSwitch.Get() == 1) {
        menu.AppendItem("Stop Http Proxy Service", StopServiceId, 0, 0, 0, 0);
    } else {
        menu.AppendItem("Start Http Proxy Service", StartServiceId, 0, 0, 0, 0);
    }
    menu.AppendSeparator();
    menu.AppendItem("Quit", QuitId, 0, 0, 0, 0);

    ActOnMenuChoice(static_cast<win32::UINT>(menu.TrackAtCursor(handle)));
}

void LogWindow::ActOnMenuChoice(win32::UINT id)
{
    Application& app = App();
    switch (id) {
    case ShowLogWindowId:
        Show(win32::SW_SHOW);
        return;
    case SaveLogId:
        SaveLog();
        return;
    case NormalLogId:
        Toggle(app.NormalLogSwitch);
        return;
    case SystemLogId:
        Toggle(app.SystemLogSwitch);
        return;
    case ForceExitId:
        app.ForceExitAllSessions();
        return;
    case StopServiceId:
        app.ServiceSwitch.Set(0);
        app.ForceExitAllSessions();
        Post(TrayMessage, 0, 0);
        return;
    case StartServiceId:
        app.ServiceSwitch.Set(1);
        Post(TrayMessage, 0, 0);
        return;
    case QuitId:
        if (app.ShowMessageBox(win32::LocalText("Quit Zorvan Http Proxy Server?"), nullptr,
                               win32::MB_OKCANCEL | win32::MB_ICONQUESTION | win32::MB_TASKMODAL) == win32::IDOK) {
            win32::PostQuitMessage(0);
        }
        return;
    default:
        if (id >= FullPowerId && id < FirstRateId + RecvThrottle::LevelCount) {
            app.Throttle.SetLevel(id == FullPowerId ? RecvThrottle::FullPower : static_cast<int>(id - FirstRateId));
        }
        return;
    }
}

void LogWindow::RefreshTrayIcon()
{
    Application& app = App();
    const Icon* icon = app.ServiceSwitch.Get() != 1 ? app.StoppedIcon.get()
        : ActivityFlag.Get() != 0                   ? app.BusyIcon.get()
                                                    : app.IdleIcon.get();
    win32::NOTIFYICONDATAA record = TrayRecord(handle, win32::NIF_ICON);
    record.hIcon = icon != nullptr ? icon->Handle() : nullptr;
    win32::Shell_NotifyIconA(win32::NIM_MODIFY, &record);
}
