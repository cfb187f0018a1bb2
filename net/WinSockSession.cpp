#include "net/WinSockSession.h"

#include "window/ApplicationBase.h"

WinSockSession::~WinSockSession()
{
    if (startupResult == 0)
        startupResult = win32::WSACleanup();
}

void WinSockSession::Start()
{
    startupResult = win32::WSAStartup(version, &data);
    if (startupResult != 0) {
        ReportIfFalse(0, win32::LocalText("WSAStartup() failed."));
        return;
    }
    if (data.wVersion == version)
        return;
    // Started with another version: it works on, and is still cleaned up.
    ReportIfFalse(0, win32::LocalText("The WinSock version is not the one asked for."));
}
