// The one application object of the program. It exists before the entry
// point runs and owns every long-lived part: the socket library session, the
// proxy server, the log window with the tray icon, the three tray icons, the
// session-number pool, the service switch and the receive throttle. The
// entry point drives it through Init (settings, log window, server start),
// the message loop and Exit (everything down in order, the receive level
// stored). It is also the engine's host: session threads reach the switches,
// the throttle and the log window through it.
//
// Settings (per-user registry, SettingsKey): "MainDirectory" (the working
// directory; written at every start without command-line text, read and
// used at a start with some), "RecvPermitSize" (the receive level, read at
// start and at a re-read, stored at exit), "ListenAddress" (the addresses
// the listeners bind, 127.0.0.1 and ::1 unless set), "ListenPort" (their
// port, 8080 unless set), "ConnectPorts" (the ports tunnels may reach, 443
// unless set), "IdleTimeout" (seconds a browser may take nothing; a tunnel
// may be idle ten times as long), "MaxSessions" (sessions at once),
// "OriginTimeout" (seconds an origin may take to begin its answer, 0 for no
// limit), and the line the throttle emulates: "RecvRates" (the nine rates
// of the levels), "RecvSmooth" (refills every 50 ms, shared in turns) and
// "RecvLatency" (the round-trip time in milliseconds). SIGHUP asks for a
// re-read: every value but "MainDirectory", "ListenAddress" and
// "ListenPort", which are read at start only, takes effect at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/LineEcho.h"
#include "app/Settings.h"
#include "foundation/LockedInt.h"
#include "foundation/TextString.h"
#include "net/WinSockSession.h"
#include "proxy/ProxyHost.h"
#include "proxy/ProxySessionServer.h"
#include "proxy/RecvThrottle.h"
#include "proxy/SessionIdPool.h"
#include "window/GuiApplication.h"
#include "window/Icon.h"

class LogWindow;

class Application : public GuiApplication, public ProxyHost {
public:
    static constexpr int IdleIconId = 101;
    static constexpr int BusyIconId = 102;
    static constexpr int StoppedIconId = 103;

    // Starts the socket library and registers the object as the engine's host.
    Application();
    ~Application() override;

    // 1 when the proxy service started and the message loop is to run; 0
    // after a failed start (exit code 1) or when the command line asked for
    // help or the version or named an unknown option (answered, exit code 0
    // or 2, nothing started).
    int Init() override;
    // Releases waiting sessions, destroys the server, the log window and the
    // icons, and stores the receive level. Returns 0.
    int Exit() override;
    // Ends every session; the service switch and the listener stay.
    void ForceExitAllSessions();
    // Reads "RecvRates", "RecvSmooth" and "RecvLatency" and applies them to
    // the throttle (and the log window's refill timer); a value that is not
    // valid is reported once and the default used. On the GUI thread.
    void ApplyLineSettings();
    // Reads the settings file again (SIGHUP): the values that take effect
    // while the program runs are applied at once, as a menu choice is, and
    // one log line says what changed and which changed values wait for the
    // next start. On the GUI thread.
    void ReReadSettings();

    // ProxyHost
    LockedInt& GetServiceSwitch() override;
    SessionIdPool& GetSessionIds() override;
    RecvThrottle& GetThrottle() override;
    int GetNormalLogSwitch() override;
    int GetSystemLogSwitch() override;
    int WriteLogLine(const char* line, win32::COLORREF colour, int lineId) override;
    int WriteRewrittenLine(const char* line, win32::COLORREF colour, int lineId) override;
    void EndRewrittenLine(int lineId) override;
    // "ConnectPorts" as last read, or 443 alone.
    void GetConnectPorts(TextString& ports) override;
    // "IdleTimeout", "MaxSessions" and "OriginTimeout" as last read, or the defaults.
    SessionLimits GetSessionLimits() override;

    WinSockSession WinSock;
    std::unique_ptr<ProxySessionServer> Server;
    std::unique_ptr<LogWindow> Log;
    SessionIdPool SessionIds;
    std::unique_ptr<Icon> IdleIcon;
    std::unique_ptr<Icon> BusyIcon;
    std::unique_ptr<Icon> StoppedIcon;
    LockedInt ServiceSwitch;
    RecvThrottle Throttle;

private:
    // 1 when the command line was answered (help, version, an unknown option).
    int AnswerCommandLine();
    void SettleMainDirectory();
    // Every value that takes effect while the program runs: "RecvRates",
    // "RecvSmooth", "RecvLatency", "RecvPermitSize", "ConnectPorts",
    // "IdleTimeout", "MaxSessions" and "OriginTimeout". At start (before the
    // log window) and at every re-read.
    void ReadLiveSettings();
    void ApplyStoredLevel();
    // The addresses to listen on: "ListenAddress" when it is a list of
    // addresses, else the two loopbacks (an invalid value is reported).
    // *byDefault tells which.
    std::vector<IpAddress> ListenAddresses(int* byDefault);
    // "ListenPort", or 8080 (an invalid value is reported).
    int ListenPortSetting();
    void ReadSessionLimits();
    // The setting `name` when it is a whole number from low to high, else
    // fallback (a value that is there and is not such a number is reported).
    long long BoundedSetting(const char* name, long long low, long long high, long long fallback, const char* unit);
    // Reports that the stored text of `name` is not `meaning`, unless that
    // same text was reported last; valid text (null) forgets the report.
    void ReportSettingOnce(const char* name, const char* stored, const char* meaning);
    // A whole number setting from 0 to high; 0 when absent, empty or not
    // valid (then reported once).
    int LineSetting(const char* name, long long high, const char* meaning);
    void StartServer();
    void SayHowToUse(const std::string& where);
    // Stores a setting; the error that kept it from being stored, success
    // also when the same text was stored before.
    win32::LSTATUS StoreSetting(const char* name, const char* text);
    // One line on standard error; with box non-zero also the error box
    // (which, without a display, is that line).
    void ReportProblem(const std::string& text, int box);
    // A listen address that cannot be used here, and where the proxy listens instead.
    void ReportNotThisMachine(const IpAddress& address, const std::string& instead);
    int AddLogLine(const char* line, win32::COLORREF colour, int lineId);

    // Without a display every finished session line also goes to standard
    // output; null on a desktop.
    std::unique_ptr<LineEcho> echo;
    // Guards connectPorts: the GUI thread replaces it, session threads copy it.
    CriticalSectionLock settingsLock;
    TextString connectPorts;
    CriticalSectionLock limitsLock;
    SessionLimits limits;  // guarded by limitsLock
    // The last text reported as not valid, by value name.
    std::map<std::string, std::string> reported;
    // Values read once at start; a re-read only says that they changed.
    struct StartValue {
        const char* name;
        TextString text;
    };
    std::vector<StartValue> startValues{{ListenAddressValue, TextString()}, {ListenPortValue, TextString()}};
    // Init got past the command line: Exit has something to take down and store.
    bool started = false;
};
