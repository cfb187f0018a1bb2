// ProxyHost: everything the proxy engine needs from the program around it.
// The engine's threads (accept, sessions, relays) reach the service switch,
// the session-number pool, the receive throttle, the two log switches and
// the log only through the one host registered for the process, the way the
// rest of the program reaches its application object. The application
// object implements this interface and registers itself; tests and the
// stand-alone engine host use StandaloneHost (tests/support) instead.
//
// Lifetime: register the host before the server starts and unregister it
// only after the server is destroyed (all engine threads have ended then).
#pragma once

#include <string>

#include "platform/Types.h"

class LockedInt;
class SessionIdPool;
class RecvThrottle;
class TextString;

// How long sessions may sit still, and how many may run at once.
struct SessionLimits {
    static constexpr win32::DWORD DefaultBrowserIdleMs = 60000;
    static constexpr win32::DWORD DefaultTunnelIdleMs = 10 * DefaultBrowserIdleMs;
    static constexpr int DefaultMaxSessions = 2000;
    // What the system allows one connect (127 s of retries on Linux).
    static constexpr win32::DWORD DefaultConnectMs = 127000;
    static constexpr win32::DWORD DefaultOriginAnswerMs = 60000;

    // A browser that takes none of what the proxy sends it for this long
    // ends its session.
    win32::DWORD browserIdleMs = DefaultBrowserIdleMs;
    // A tunnel that carries nothing either way for this long ends.
    win32::DWORD tunnelIdleMs = DefaultTunnelIdleMs;
    // Sessions served at once; the next browser is answered 503.
    int maxSessions = DefaultMaxSessions;
    // The longest an origin connection may take to connect, all of the
    // host's addresses together.
    win32::DWORD connectMs = DefaultConnectMs;
    // An origin that sends no byte of its answer for this long after the
    // whole request went to it (or pauses this long in its head) is answered
    // 504; 0 for no limit.
    win32::DWORD originAnswerMs = DefaultOriginAnswerMs;
};

// A limit as the log shows it: "60 s" for whole seconds, else "1500 ms".
std::string DurationText(win32::DWORD milliseconds);

class ProxyHost {
public:
    ProxyHost() = default;
    ProxyHost(const ProxyHost&) = delete;
    ProxyHost& operator=(const ProxyHost&) = delete;
    virtual ~ProxyHost() = default;

    // 1: new browser connections get a session; 0: they are closed at once.
    virtual LockedInt& GetServiceSwitch() = 0;
    virtual SessionIdPool& GetSessionIds() = 0;
    virtual RecvThrottle& GetThrottle() = 0;

    // The two log switches (1 = on). Read without a lock by any engine
    // thread just before it writes a line; a change may be seen a line late.
    // Called for every relayed chunk, so keep them cheap.
    virtual int GetNormalLogSwitch() = 0;
    virtual int GetSystemLogSwitch() = 0;

    // The log sink. `line` is the whole composed session line (prefix
    // included), `colour` the session's colour. With lineId 0 the sink marks
    // the log as active, adds a new line in the session-line font and that
    // colour and returns its id (never 0); with any other lineId it marks
    // the log as active, rewrites that line's text in place (keeping its
    // colour) and returns lineId, also when the line no longer exists.
    // Called from any engine thread at any time; the sink serialises.
    virtual int WriteLogLine(const char* line, win32::COLORREF colour, int lineId) = 0;
    // A running statistics line goes through here instead: the same as
    // WriteLogLine, and EndRewrittenLine(lineId) follows once the transfer has
    // ended and the line will not change again.
    virtual int WriteRewrittenLine(const char* line, win32::COLORREF colour, int lineId)
    {
        return WriteLogLine(line, colour, lineId);
    }
    virtual void EndRewrittenLine(int) { }

    // The ports that tunnel (CONNECT) requests may reach, as the settings
    // give them: port numbers separated by blanks, tabs or commas, or "*"
    // for any. Copied into ports; called once per tunnel request from the
    // session thread. The default allows 443 alone.
    virtual void GetConnectPorts(TextString& ports);

    // The limits as the settings give them; read when a session starts and
    // for every accepted connection. The default is SessionLimits' own.
    virtual SessionLimits GetSessionLimits();
};

// The host of this process, or null when none is registered.
ProxyHost* GetProxyHost();
// Registers host (null unregisters). Not to be called while engine threads run.
void SetProxyHost(ProxyHost* host);
