#include "app/Application.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/LogWindow.h"
#include "app/Settings.h"
#include "foundation/ScopedLock.h"
#include "proxy/SessionLog.h"

namespace {

constexpr const char* ApplicationTitle = "Zorvan - Http Proxy Server for HTTP/1.1";
constexpr int StdOut = 1;
constexpr win32::COLORREF SettingsLineColour = win32::RGB(0, 0, 0);
constexpr win32::DWORD ExitDrainMs = 1000;
constexpr int StdErr = 2;

void WriteText(int descriptor, const std::string& text)
{
    win32::_write(descriptor, text.data(), static_cast<unsigned>(text.size()));
}

// text with every placeholder replaced by value.
std::string Replaced(std::string text, const std::string& placeholder, const std::string& value)
{
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
    return text;
}

// The nine rates of the levels, as "RecvRates" writes them.
std::string RatesText(RecvThrottle& throttle)
{
    int rates[RecvThrottle::LevelCount];
    throttle.GetRates(rates);
    std::string text;
    for (int rate : rates) {
        // Appended piece by piece: text put in front of a temporary string makes GCC 12 warn falsely at -O3.
        if (!text.empty()) {
            text += ' ';
        }
        text += std::to_string(rate);
    }
    return text;
}

std::string LevelText(RecvThrottle& throttle)
{
    const int rate = throttle.GetRate();
    if (rate == 0) {
        return "Full Power (no limit)";
    }
    return std::to_string(rate) + " bytes/s";
}

}  // namespace

Application::Application() : ServiceSwitch(0)
{
    WinSock.Start();
    SetTitle(ApplicationTitle);
    ServiceSwitch.Set(1);
    SetProxyHost(this);
}

Application::~Application()
{
    if (GetProxyHost() == this) {
        SetProxyHost(nullptr);
    }
}

int Application::Init()
{
    if (AnswerCommandLine() != 0) {
        return 0;
    }
    started = true;
    SettleMainDirectory();
    for (StartValue& value : startValues) {
        ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, value.name, value.text);
    }
    Server.reset();
    Log.reset();
    IdleIcon = std::make_unique<Icon>();
    BusyIcon = std::make_unique<Icon>();
    StoppedIcon = std::make_unique<Icon>();
    IdleIcon->Load(GetInstanceHandle(), IdleIconId);
    BusyIcon->Load(GetInstanceHandle(), BusyIconId);
    StoppedIcon->Load(GetInstanceHandle(), StoppedIconId);
    if (win32::GetSystemMetrics(win32::SM_CMONITORS) == 0) {
        echo = std::make_unique<LineEcho>(StdOut, win32::_isatty(StdOut));
    }
    // Before the log window, whose timers follow the throttle's mode.
    ReadLiveSettings();

    ScopedLock guard(this);
    Log = std::make_unique<LogWindow>();
    std::atomic_ref<int>(NormalLogSwitch).store(1, std::memory_order_relaxed);
    std::atomic_ref<int>(SystemLogSwitch).store(0, std::memory_order_relaxed);
    StartServer();
    return Server->listening;
}

int Application::AnswerCommandLine()
{
    std::vector<const char*> arguments;
    for (int i = 1; i < win32::GetArgumentCount(); ++i) {
        arguments.push_back(win32::GetArgument(i));
    }
    const CommandLineRequest request = ReadCommandLine(static_cast<int>(arguments.size()), arguments.data());
    switch (request.action) {
    case CommandLineAction::Run:
        return 0;
    case CommandLineAction::Help:
        WriteText(StdOut, UsageText());
        noLoopExitCode = ExitAnswered;
        return 1;
    case CommandLineAction::Version:
        WriteText(StdOut, VersionText());
        noLoopExitCode = ExitAnswered;
        return 1;
    case CommandLineAction::UnknownOption:
        WriteText(StdErr, UnknownOptionText(request.option) + UsageText());
        noLoopExitCode = ExitUsage;
        return 1;
    }
    return 0;
}

void Application::SettleMainDirectory()
{
    TextString directory;
    if (commandLine == nullptr || commandLine[0] == '\0') {
        GetCurrentDirectoryString(directory);
        const win32::LSTATUS status = StoreSetting(MainDirectoryValue, directory.data);
        // A file that cannot be read or used at all has been told about, with "none are stored".
        if (status != win32::ERROR_SUCCESS && status != win32::ERROR_READ_FAULT && status != win32::ERROR_BADDB) {
            ReportProblem(std::string("\"") + MainDirectoryValue + "\" was not stored: " + StoreFailureText(status) +
                              "; a start with an argument will not use this directory.",
                          0);
        }
    } else {
        ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, MainDirectoryValue, directory);
    }
    if (directory.Length() == 0) {
        GetCurrentDirectoryString(directory);
    }
    win32::SetCurrentDirectoryA(directory.data);
}

void Application::ReadLiveSettings()
{
    ApplyLineSettings();
    ApplyStoredLevel();
    ReadSessionLimits();
    TextString ports;
    if (ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, ConnectPortsValue, ports) == 0 ||
        ports.Length() == 0) {
        ProxyHost::GetConnectPorts(ports);
    }
    ScopedLock guard(&settingsLock);
    connectPorts.Assign(ports);
}

void Application::ReReadSettings()
{
    const std::string levelBefore = LevelText(Throttle);
    const std::string ratesBefore = RatesText(Throttle);
    const int smoothBefore = Throttle.GetSmooth();
    const int latencyBefore = Throttle.GetLatency();
    TextString portsBefore;
    GetConnectPorts(portsBefore);
    const SessionLimits limitsBefore = GetSessionLimits();
    ReadLiveSettings();

    std::string changes;
    const auto add = [&changes](const std::string& change) { changes += (changes.empty() ? "" : "; ") + change; };
    const std::string level = LevelText(Throttle);
    if (level != levelBefore) {
        add("receive level " + level + " (was " + levelBefore + ")");
    }
    const std::string rates = RatesText(Throttle);
    if (rates != ratesBefore) {
        add(std::string("\"") + RecvRatesValue + "\" " + rates + " (was " + ratesBefore + ")");
    }
    TextString ports;
    GetConnectPorts(ports);
    if (std::string(ports.data) != portsBefore.data) {
        add(std::string("\"") + ConnectPortsValue + "\" " + ports.data + " (was " + portsBefore.data + ")");
    }
    const SessionLimits limitsNow = GetSessionLimits();
    const auto compare = [&add](const char* name, long long now, long long before, const char* unit) {
        if (now != before) {
            add(std::string("\"") + name + "\" " + std::to_string(now) + unit + " (was " + std::to_string(before) +
                unit + ")");
        }
    };
    compare(RecvSmoothValue, Throttle.GetSmooth(), smoothBefore, "");
    compare(RecvLatencyValue, Throttle.GetLatency(), latencyBefore, " ms");
    compare(IdleTimeoutValue, limitsNow.browserIdleMs / 1000, limitsBefore.browserIdleMs / 1000, " s");
    compare(MaxSessionsValue, limitsNow.maxSessions, limitsBefore.maxSessions, "");
    compare(OriginTimeoutValue, limitsNow.originAnswerMs / 1000, limitsBefore.originAnswerMs / 1000, " s");
    for (const StartValue& value : startValues) {
        TextString now;
        ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, value.name, now);
        if (std::string(now.data) != value.text.data) {
            add(std::string("\"") + value.name + "\" " + now.data + " takes effect at the next start");
        }
    }
    const std::string line = "Settings re-read: " + (changes.empty() ? std::string("nothing changed") : changes) + ".";
    WriteLogLine(line.c_str(), SettingsLineColour, 0);
}

void Application::ApplyStoredLevel()
{
    TextString text;
    if (ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvPermitSizeValue, text) == 0) {
        return;
    }
    const long long level = DecimalValue(text.data);
    // The same level again would start the throttle's allowance anew: a re-read leaves it be.
    if (level >= RecvThrottle::FullPower && level < RecvThrottle::LevelCount && level != Throttle.GetLevel()) {
        Throttle.SetLevel(static_cast<int>(level));
    }
}

std::vector<IpAddress> Application::ListenAddresses(int* byDefault)
{
    std::vector<IpAddress> addresses;
    ParseListenAddresses(DefaultListenAddress, addresses);
    *byDefault = 1;
    TextString stored;
    if (ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, ListenAddressValue, stored) == 0 ||
        stored.Length() == 0) {
        return addresses;
    }
    if (ParseListenAddresses(stored.data, addresses) != 0) {
        *byDefault = 0;
        return addresses;
    }
    ReportProblem(std::string("The setting \"") + ListenAddressValue + "\" (\"" + stored.data +
                      "\") is not a list of IPv4 or IPv6 addresses such as 127.0.0.1, ::1, 0.0.0.0 or ::; the proxy "
                      "listens on 127.0.0.1 and ::1.",
                  1);
    return addresses;
}

int Application::ListenPortSetting()
{
    TextString stored;
    if (ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, ListenPortValue, stored) == 0 ||
        stored.Length() == 0) {
        return DefaultListenPort;
    }
    int port = 0;
    if (ParseListenPort(stored.data, &port) != 0) {
        return port;
    }
    ReportProblem(std::string("The setting \"") + ListenPortValue + "\" (\"" + stored.data +
                      "\") is not a port number from 1 to 65535; the proxy listens on port " +
                      std::to_string(DefaultListenPort) + ".",
                  1);
    return DefaultListenPort;
}

void Application::ReadSessionLimits()
{
    SessionLimits read;
    const long long idleSeconds = BoundedSetting(IdleTimeoutValue, IdleTimeoutMinSeconds, IdleTimeoutMaxSeconds,
                                                 read.browserIdleMs / 1000, "seconds");
    read.browserIdleMs = static_cast<win32::DWORD>(idleSeconds * 1000);
    read.tunnelIdleMs = read.browserIdleMs * TunnelIdleFactor;
    read.maxSessions = static_cast<int>(
        BoundedSetting(MaxSessionsValue, MaxSessionsMin, MaxSessionsMax, read.maxSessions, "sessions"));
    read.originAnswerMs =
        static_cast<win32::DWORD>(BoundedSetting(OriginTimeoutValue, OriginTimeoutMinSeconds, OriginTimeoutMaxSeconds,
                                                 read.originAnswerMs / 1000, "seconds") *
                                  1000);
    ScopedLock guard(limitsLock);
    limits = read;
}

long long Application::BoundedSetting(const char* name, long long low, long long high, long long fallback,
                                      const char* unit)
{
    TextString stored;
    if (ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, name, stored) == 0 || stored.Length() == 0) {
        return fallback;
    }
    long long value = 0;
    if (ParseWholeNumber(stored.data, low, high, &value) != 0) {
        return value;
    }
    ReportProblem(std::string("The setting \"") + name + "\" (\"" + stored.data + "\") is not a whole number from " +
                      std::to_string(low) + " to " + std::to_string(high) + " (" + unit + "); the proxy uses " +
                      std::to_string(fallback) + ".",
                  1);
    return fallback;
}

void Application::ReportSettingOnce(const char* name, const char* stored, const char* meaning)
{
    if (stored == nullptr) {
        reported.erase(name);
        return;
    }
    const auto found = reported.find(name);
    if (found != reported.end() && found->second == stored) {
        return;
    }
    reported[name] = stored;
    ReportProblem(std::string("The setting \"") + name + "\" (\"" + stored + "\") is not " + meaning + ".", 1);
}

int Application::LineSetting(const char* name, long long high, const char* meaning)
{
    TextString stored;
    long long number = 0;
    if (ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, name, stored) == 0 || stored.Length() == 0 ||
        ParseWholeNumber(stored.data, 0, high, &number) != 0) {
        ReportSettingOnce(name, nullptr, nullptr);
        return static_cast<int>(number);
    }
    ReportSettingOnce(name, stored.data, meaning);
    return 0;
}

void Application::ApplyLineSettings()
{
    int rates[RecvThrottle::LevelCount];
    std::copy(std::begin(RecvThrottle::RateTable), std::end(RecvThrottle::RateTable), rates);
    TextString stored;
    const int given =
        ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvRatesValue, stored) != 0 && stored.Length() > 0;
    if (given != 0 && ParseRateTable(stored.data, rates) == 0) {
        ReportSettingOnce(RecvRatesValue, stored.data,
                          "nine increasing rates from 100 to 100000000 bytes/s separated by blanks or commas; the "
                          "levels keep their usual rates");
    } else {
        ReportSettingOnce(RecvRatesValue, nullptr, nullptr);
    }
    Throttle.SetRates(rates);
    Throttle.SetSmooth(LineSetting(RecvSmoothValue, 1, "\"1\" (on) or \"0\" (off); smooth refills are off"));
    Throttle.SetLatency(LineSetting(RecvLatencyValue, RecvThrottle::MaxLatencyMs,
                                    "a round-trip time from 0 to 5000 milliseconds; the proxy adds no latency"));
    if (Log) {
        Log->SyncRefillTimer();
    }
}

void Application::StartServer()
{
    int byDefault = 1;
    std::vector<IpAddress> addresses = ListenAddresses(&byDefault);
    const int port = ListenPortSetting();
    Server = std::make_unique<ProxySessionServer>();
    std::vector<int> errors;
    int listened = Server->StartListening(addresses, static_cast<win32::u_short>(port), &errors);
    // Multicast, broadcast and addresses no interface has fail with this
    // error: they are left out, and the port is not what is wrong.
    while (listened == 0 && byDefault == 0 && errors[0] == win32::WSAEADDRNOTAVAIL) {
        const IpAddress foreign = addresses[0];
        addresses.erase(addresses.begin());
        if (addresses.empty()) {
            ParseListenAddresses(DefaultListenAddress, addresses);
            byDefault = 1;
        }
        ReportNotThisMachine(foreign, addresses.size() > 0 && byDefault == 0 ? "the others" : "127.0.0.1 and ::1");
        Server = std::make_unique<ProxySessionServer>();
        listened = Server->StartListening(addresses, static_cast<win32::u_short>(port), &errors);
    }
    if (listened == 0) {
        // TRANSLATORS: {port} stands for the port number the proxy tried to listen on.
        ShowMessageBox(Replaced(win32::LocalText("Http Proxy Server could not start. Port {port} may be in use by "
                                                 "another program."),
                                "{port}", std::to_string(port))
                           .c_str(),
                       nullptr, win32::MB_OK | win32::MB_ICONERROR | win32::MB_TASKMODAL);
        return;
    }
    for (std::size_t i = 1; i < addresses.size(); ++i) {
        const bool noIpv6 =
            addresses[i].IsV6() != 0 && (errors[i] == win32::WSAEAFNOSUPPORT || errors[i] == win32::WSAEADDRNOTAVAIL);
        // Where the system has no IPv6, the IPv4 loopback alone is what a user expects.
        if (errors[i] == 0 || (byDefault != 0 && noIpv6)) {
            continue;
        }
        if (errors[i] == win32::WSAEADDRNOTAVAIL) {
            ReportNotThisMachine(addresses[i], Server->endpoint.Text());
            continue;
        }
        WriteText(StdErr,
                  "zorvan-proxy: cannot listen on " + addresses[i].WithPort(port) + " (" +
                      (errors[i] == win32::WSAEADDRINUSE ? "the port is taken there"
                           : noIpv6                      ? "no IPv6 here"
                                                         : "error " + std::to_string(errors[i])) +
                      "); the proxy listens on " + Server->endpoint.Text() + ".\n");
    }
    if (Log) {
        Log->SayListening(Server->endpoint.Text().c_str());
    }
    SayHowToUse(Server->endpoint.Text());
}

win32::LSTATUS Application::StoreSetting(const char* name, const char* text)
{
    win32::LSTATUS status = win32::ERROR_SUCCESS;
    WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, name, text, &status);
    // Nothing is lost when the value stored already is this one.
    TextString stored;
    if (status != win32::ERROR_SUCCESS &&
        ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, name, stored) != 0 && stored.Equals(text) != 0) {
        return win32::ERROR_SUCCESS;
    }
    return status;
}

void Application::ReportProblem(const std::string& text, int box)
{
    // Without a display a box is itself a line on standard error.
    if (box == 0 || echo == nullptr) {
        WriteText(StdErr, "zorvan-proxy: " + text + "\n");
    }
    if (box != 0) {
        ShowMessageBox(text.c_str(), nullptr, win32::MB_OK | win32::MB_ICONERROR | win32::MB_TASKMODAL);
    }
}

void Application::ReportNotThisMachine(const IpAddress& address, const std::string& instead)
{
    ReportProblem(std::string("The setting \"") + ListenAddressValue + "\" names " + address.Text() +
                      ", which is not an address of this machine; the proxy listens on " + instead + ".",
                  1);
}

void Application::SayHowToUse(const std::string& where)
{
    if (echo == nullptr) {
        return;
    }
    echo->WritePlain("zorvan-proxy: no display, so no tray icon or log window; the proxy listens on " + where +
                     ", receive level " + LevelText(Throttle) + ". Press Ctrl-C to stop.");
}

int Application::Exit()
{
    if (!started) {
        return 0;  // the command line was answered: nothing ran, nothing is stored
    }
    win32::SetEvent(Throttle.release.handle);
    {
        ScopedLock guard(this);
        Server.reset();
        Log.reset();
        IdleIcon.reset();
        BusyIcon.reset();
        StoppedIcon.reset();
    }
    if (echo != nullptr) {
        echo->Flush();
        // A terminal that is paused or a pipe nobody reads does not hold the exit up.
        echo->Drain(ExitDrainMs);
    }
    const int level = Throttle.GetLevel();
    char text[16];
    std::snprintf(text, sizeof text, "%d", level);
    if (const win32::LSTATUS status = StoreSetting(RecvPermitSizeValue, text); status != win32::ERROR_SUCCESS) {
        ReportProblem("the receive level, " + LevelText(Throttle) + ", was not stored: " + StoreFailureText(status) +
                          "; the next start will not apply it.",
                      0);
    }
    return 0;
}

void Application::ForceExitAllSessions()
{
    ScopedLock guard(this);
    win32::SetEvent(Throttle.release.handle);
    if (Server) {
        Server->ReapSessions(1);
    }
    win32::ResetEvent(Throttle.release.handle);
}

LockedInt& Application::GetServiceSwitch()
{
    return ServiceSwitch;
}

SessionIdPool& Application::GetSessionIds()
{
    return SessionIds;
}

RecvThrottle& Application::GetThrottle()
{
    return Throttle;
}

int Application::GetNormalLogSwitch()
{
    return std::atomic_ref<int>(NormalLogSwitch).load(std::memory_order_relaxed);
}

int Application::GetSystemLogSwitch()
{
    return std::atomic_ref<int>(SystemLogSwitch).load(std::memory_order_relaxed);
}

int Application::AddLogLine(const char* line, win32::COLORREF colour, int lineId)
{
    LogWindow* log = Log.get();
    if (log == nullptr) {
        return lineId;
    }
    log->ActivityFlag.Set(1);
    if (lineId != 0) {
        log->ReplaceLineText(lineId, line);
        return lineId;
    }
    ScopedLock guard(log);
    log->SetTextFont(SessionFontFace, SessionFontHeight, colour, 0);
    return log->AddLine(line, nullptr);
}

int Application::WriteLogLine(const char* line, win32::COLORREF colour, int lineId)
{
    const int id = AddLogLine(line, colour, lineId);
    if (echo != nullptr) {
        echo->WriteLine(line, colour);
    }
    return id;
}

int Application::WriteRewrittenLine(const char* line, win32::COLORREF colour, int lineId)
{
    const int id = AddLogLine(line, colour, lineId);
    if (echo != nullptr) {
        if (lineId == 0) {
            echo->StartRewritten(id, line, colour);
        } else {
            echo->Rewrite(id, line);
        }
    }
    return id;
}

void Application::EndRewrittenLine(int lineId)
{
    if (echo != nullptr) {
        echo->EndRewritten(lineId);
    }
}

void Application::GetConnectPorts(TextString& ports)
{
    ScopedLock guard(&settingsLock);
    ports.Assign(connectPorts);
}

SessionLimits Application::GetSessionLimits()
{
    ScopedLock guard(limitsLock);
    return limits;
}
