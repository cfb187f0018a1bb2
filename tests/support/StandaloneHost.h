// StandaloneHost: a ProxyHost for running the engine without the desktop
// program, used by the tests and the engine-host benchmark program. It owns
// what the application object owns for the engine (service switch, session
// numbers, throttle, log switches), keeps the session lines in memory where
// a test can read them, and can start and stop a ProxySessionServer on a
// given loopback port and a timer thread that refills the throttle.
//
// Constructing it registers it as the process's host; destroying it stops
// the timer and the server and unregisters it. One at a time per process.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/LockedInt.h"
#include "proxy/ProxyHost.h"
#include "proxy/RecvThrottle.h"
#include "proxy/SessionIdPool.h"

class ProxySessionServer;
class RefillTimer;

struct HostLogLine {
    int id;
    win32::COLORREF colour;
    std::string text;
};

class StandaloneHost : public ProxyHost {
public:
    // Service switch 1, normal log 1, system log 0, level -1: as the desktop
    // program starts.
    StandaloneHost();
    ~StandaloneHost() override;

    // ProxyHost
    LockedInt& GetServiceSwitch() override;
    SessionIdPool& GetSessionIds() override;
    RecvThrottle& GetThrottle() override;
    int GetNormalLogSwitch() override;
    int GetSystemLogSwitch() override;
    int WriteLogLine(const char* line, win32::COLORREF colour, int lineId) override;
    void GetConnectPorts(TextString& ports) override;
    SessionLimits GetSessionLimits() override;

    void SetNormalLogSwitch(int on);
    void SetSystemLogSwitch(int on);
    // The allowed tunnel ports, as the settings would give them ("443" until set).
    void SetConnectPorts(const char* ports);
    // The limits sessions made from now on get (SessionLimits' defaults until set).
    void SetSessionLimits(const SessionLimits& limits);

    // Starts a ProxySessionServer with its own start-up sequence, bound to
    // port on every address of `addresses` (separated by blanks, "127.0.0.1
    // ::1"). Port 0 lets the system choose; Port() tells which. Returns 1
    // when listening on all of them, 0 on failure (no server is kept then).
    int StartServer(unsigned short port = 8080, const char* addresses = "127.0.0.1");
    unsigned short Port() const { return port; }
    ProxySessionServer* Server() { return server.get(); }
    // As program exit: signal the throttle's release event, then destroy the
    // server, which ends every session and the accept thread. The event stays
    // signalled until ResetRelease.
    void StopServer();
    void ResetRelease();
    // As the menu's "Force Exit All Sessions": release, ReapSessions(1), reset.
    void ForceExitAllSessions();

    // A thread that calls GetThrottle().Refill() every period ms until
    // StopRefillTimer (or destruction). Tests that need exact control call
    // Refill themselves instead.
    int StartRefillTimer(unsigned periodMs = 500);
    void StopRefillTimer();
    // The tick counts of the running timer's refills so far, oldest first.
    std::vector<win32::DWORD> RefillTimes();

    // Session lines kept in memory, oldest first; at most lineLimit are kept
    // (older ones are dropped, like a console trimming its store). A limit
    // of 0 keeps none (the sink still counts).
    std::vector<HostLogLine> Lines();
    std::vector<std::string> LineTexts();
    void ClearLines();
    void SetLineLimit(std::size_t limit);
    // Number of WriteLogLine calls so far (adds and rewrites).
    long long WriteCount();

private:
    LockedInt serviceSwitch;
    SessionIdPool sessionIds;
    RecvThrottle throttle;
    std::atomic<int> normalLogSwitch{1};
    std::atomic<int> systemLogSwitch{0};
    CriticalSectionLock settingsLock;
    std::string connectPorts;
    SessionLimits sessionLimits;

    int socketsStarted = 0;
    CriticalSectionLock serverLock;  // guards creating and destroying the server
    std::unique_ptr<ProxySessionServer> server;
    unsigned short port = 0;
    std::unique_ptr<RefillTimer> refillTimer;

    CriticalSectionLock linesLock;
    std::deque<HostLogLine> lines;  // oldest first, ids rising
    std::size_t lineLimit = 100000;
    int nextLineId = 1;
    long long writeCount = 0;
};
