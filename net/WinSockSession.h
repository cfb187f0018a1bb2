// Starts the socket library once per process with a requested version and
// cleans it up again when destroyed. The application object owns the one
// instance; every TcpSocket relies on it having been started. Failures are
// shown in error boxes and the program goes on.
#pragma once

#include "platform/Win32.h"

class WinSockSession {
public:
    // Low byte major, high byte minor: 0x0101 is version 1.1.
    static constexpr win32::WORD DefaultVersion = 0x0101;

    explicit WinSockSession(win32::WORD requested = DefaultVersion) : version(requested) { }
    WinSockSession(const WinSockSession&) = delete;
    WinSockSession& operator=(const WinSockSession&) = delete;
    virtual ~WinSockSession();

    // Starts the library and reports a failed start or another granted
    // version in an error box. Call once.
    void Start();

    int StartupResult() const { return startupResult; }
    win32::WORD GrantedVersion() const { return data.wVersion; }

    // Not started yet: anything but 0, so that clean-up is made only after
    // a start that worked.
    int startupResult = -1;
    win32::WORD version;
    win32::WSADATA data{};
};
