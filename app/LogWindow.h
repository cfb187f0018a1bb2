// The program's only window: the console that shows the session log, hidden
// until the user asks for it, and the owner of the tray icon, which is the
// user's way to control the program. A double click on the icon shows the
// window; the right button opens the popup menu (service on and off, end
// all sessions, receive rate, the two log switches, save, quit). A 500 ms
// timer refreshes the icon (idle, busy, stopped) and refills the receive
// throttle; when the throttle is smooth a second timer refills it every
// 50 ms instead, and the icon keeps its cadence.
//
// Locking: the window procedure holds the window's lock (the console lock)
// for every message. The tray handler gives it up for its whole run, so
// that session threads can go on adding lines while the menu or a box is
// open and while a menu action waits for sessions to end.
#pragma once

#include "foundation/LockedInt.h"
#include "window/ConsoleMainWindow.h"

class LogWindow : public ConsoleMainWindow {
public:
    // The callback message of the tray icon; also posted with both
    // parameters 0 to ask for an icon refresh.
    static constexpr win32::UINT TrayMessage = win32::WM_USER + 1;
    static constexpr win32::UINT TrayIconId = 1;
    static constexpr int LineLimit = 2000;
    static constexpr win32::UINT TimerId = 1;
    static constexpr win32::UINT TimerPeriodMs = 500;
    static constexpr win32::UINT SmoothTimerId = 2;

    // Menu ids.
    static constexpr win32::UINT ShowLogWindowId = 1;
    static constexpr win32::UINT SaveLogId = 2;
    static constexpr win32::UINT NormalLogId = 3;
    static constexpr win32::UINT SystemLogId = 4;
    static constexpr win32::UINT ForceExitId = 5;
    static constexpr win32::UINT StopServiceId = 6;
    static constexpr win32::UINT StartServiceId = 7;
    static constexpr win32::UINT FullPowerId = 1000;
    static constexpr win32::UINT FirstRateId = 1001;
    static constexpr win32::UINT QuitId = 20000;

    // Creates the hidden window, writes the banner, sets the window icon and
    // adds the tray icon. On the GUI thread, with the application lock held.
    LogWindow();
    // Removes the tray icon and destroys the window.
    ~LogWindow() override;

    // The start line below the banner: where the proxy listens ("127.0.0.1:8080
    // and [::1]:8080").
    void SayListening(const char* where);

    int OnCreate(win32::CREATESTRUCTA* create) override;
    // Returns 1 and posts no quit message: destroying this window does not
    // end the program.
    int OnDestroy() override;
    void OnTimer(win32::WPARAM id) override;
    win32::LRESULT OnDefault(win32::UINT message, win32::WPARAM wParam, win32::LPARAM lParam) override;

    // Starts or stops the smooth refill timer as the throttle's mode asks.
    // On the GUI thread.
    void SyncRefillTimer();

    // 1 when a session line was written since the last icon refresh.
    LockedInt ActivityFlag;

private:
    void TrackTrayMenu();
    void ActOnMenuChoice(win32::UINT id);
    void RefreshTrayIcon();
};
