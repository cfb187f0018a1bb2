#include "tests/support/StandaloneHost.h"

#include <algorithm>
#include <sstream>

#include "foundation/Event.h"
#include "foundation/ScopedLock.h"
#include "foundation/TextString.h"
#include "foundation/WorkerThread.h"
#include "proxy/ConnectTarget.h"
#include "proxy/ProxySessionServer.h"

// Stands in for the log window's timer: refills the throttle every period,
// on a schedule of its own start time so that waits do not add up: ticks it
// was late for follow at once. Keeps the time of every refill for the tests.
class RefillTimer : public WorkerThread {
public:
    RefillTimer(RecvThrottle& throttleToRefill, unsigned periodMs)
        : throttle(throttleToRefill), period(periodMs), stop(win32::TRUE, win32::FALSE)
    {
    }
    ~RefillTimer() override
    {
        win32::SetEvent(stop.handle);
        Wait(win32::INFINITE);
    }

    int Run() override
    {
        const win32::DWORD start = win32::GetTickCount();
        unsigned long long due = period;
        for (;;) {
            const win32::DWORD elapsed = win32::GetTickCount() - start;
            const win32::DWORD wait = due > elapsed ? static_cast<win32::DWORD>(due - elapsed) : 0;
            if (win32::WaitForSingleObject(stop.handle, wait) != win32::WAIT_TIMEOUT) {
                return 0;
            }
            throttle.Refill();
            const win32::DWORD now = win32::GetTickCount();
            {
                ScopedLock guard(timesLock);
                times.push_back(now);
            }
            due += period;
        }
    }

    std::vector<win32::DWORD> Times()
    {
        ScopedLock guard(timesLock);
        return times;
    }

private:
    RecvThrottle& throttle;
    unsigned period;
    Event stop;
    CriticalSectionLock timesLock;
    std::vector<win32::DWORD> times;
};

StandaloneHost::StandaloneHost() : serviceSwitch(0), connectPorts(DefaultConnectPorts)
{
    serviceSwitch.Set(1);
    win32::WSADATA data{};
    socketsStarted = win32::WSAStartup(0x0101, &data) == 0 ? 1 : 0;
    SetProxyHost(this);
}

StandaloneHost::~StandaloneHost()
{
    StopRefillTimer();
    StopServer();
    if (GetProxyHost() == this) {
        SetProxyHost(nullptr);
    }
    if (socketsStarted != 0) {
        win32::WSACleanup();
    }
}

LockedInt& StandaloneHost::GetServiceSwitch()
{
    return serviceSwitch;
}

SessionIdPool& StandaloneHost::GetSessionIds()
{
    return sessionIds;
}

RecvThrottle& StandaloneHost::GetThrottle()
{
    return throttle;
}

int StandaloneHost::GetNormalLogSwitch()
{
    return normalLogSwitch.load(std::memory_order_relaxed);
}

int StandaloneHost::GetSystemLogSwitch()
{
    return systemLogSwitch.load(std::memory_order_relaxed);
}

void StandaloneHost::SetNormalLogSwitch(int on)
{
    normalLogSwitch.store(on, std::memory_order_relaxed);
}

void StandaloneHost::SetSystemLogSwitch(int on)
{
    systemLogSwitch.store(on, std::memory_order_relaxed);
}

void StandaloneHost::GetConnectPorts(TextString& ports)
{
    ScopedLock guard(settingsLock);
    ports.Assign(connectPorts.c_str());
}

void StandaloneHost::SetConnectPorts(const char* ports)
{
    ScopedLock guard(settingsLock);
    connectPorts = ports;
}

SessionLimits StandaloneHost::GetSessionLimits()
{
    ScopedLock guard(settingsLock);
    return sessionLimits;
}

void StandaloneHost::SetSessionLimits(const SessionLimits& limits)
{
    ScopedLock guard(settingsLock);
    sessionLimits = limits;
}

int StandaloneHost::WriteLogLine(const char* line, win32::COLORREF colour, int lineId)
{
    ScopedLock guard(linesLock);
    ++writeCount;
    if (lineId == 0) {
        const int id = nextLineId;
        nextLineId = nextLineId == 0x7FFFFFFF ? 1 : nextLineId + 1;
        if (lineLimit > 0) {
            lines.push_back(HostLogLine{id, colour, line});
            while (lines.size() > lineLimit) {
                lines.pop_front();
            }
        }
        return id;
    }
    // Ids rise from the front, so the line is found by bisection.
    const auto found =
        std::lower_bound(lines.begin(), lines.end(), lineId, [](const HostLogLine& l, int id) { return l.id < id; });
    if (found != lines.end() && found->id == lineId) {
        found->text.assign(line);
    }
    return lineId;
}

int StandaloneHost::StartServer(unsigned short wantedPort, const char* addressList)
{
    ScopedLock guard(serverLock);
    if (server) {
        return 0;
    }
    std::vector<IpAddress> addresses;
    std::istringstream words(addressList == nullptr ? "" : addressList);
    for (std::string word; words >> word;) {
        IpAddress a;
        if (a.Parse(word.c_str()) == 0) {
            return 0;
        }
        addresses.push_back(a);
    }
    std::unique_ptr<ProxySessionServer> created(new ProxySessionServer());
    std::vector<int> errors;
    if (created->StartListening(addresses, wantedPort, &errors) == 0 ||
        std::count(errors.begin(), errors.end(), 0) != static_cast<long>(errors.size())) {
        return 0;
    }
    port = created->ListeningPort();
    server = std::move(created);
    return 1;
}

void StandaloneHost::StopServer()
{
    ScopedLock guard(serverLock);
    if (!server) {
        return;
    }
    win32::SetEvent(throttle.release.handle);
    server.reset();
    port = 0;
}

void StandaloneHost::ResetRelease()
{
    win32::ResetEvent(throttle.release.handle);
}

void StandaloneHost::ForceExitAllSessions()
{
    ScopedLock guard(serverLock);
    win32::SetEvent(throttle.release.handle);
    if (server) {
        server->ReapSessions(1);
    }
    win32::ResetEvent(throttle.release.handle);
}

int StandaloneHost::StartRefillTimer(unsigned periodMs)
{
    StopRefillTimer();
    refillTimer = std::make_unique<RefillTimer>(throttle, periodMs);
    if (refillTimer->Start(0) == nullptr) {
        refillTimer.reset();
        return 0;
    }
    return 1;
}

void StandaloneHost::StopRefillTimer()
{
    refillTimer.reset();
}

std::vector<win32::DWORD> StandaloneHost::RefillTimes()
{
    return refillTimer ? refillTimer->Times() : std::vector<win32::DWORD>();
}

std::vector<HostLogLine> StandaloneHost::Lines()
{
    ScopedLock guard(linesLock);
    return std::vector<HostLogLine>(lines.begin(), lines.end());
}

std::vector<std::string> StandaloneHost::LineTexts()
{
    ScopedLock guard(linesLock);
    std::vector<std::string> texts;
    texts.reserve(lines.size());
    for (const HostLogLine& l : lines) {
        texts.push_back(l.text);
    }
    return texts;
}

void StandaloneHost::ClearLines()
{
    ScopedLock guard(linesLock);
    lines.clear();
}

void StandaloneHost::SetLineLimit(std::size_t limit)
{
    ScopedLock guard(linesLock);
    lineLimit = limit;
    while (lines.size() > lineLimit) {
        lines.pop_front();
    }
}

long long StandaloneHost::WriteCount()
{
    ScopedLock guard(linesLock);
    return writeCount;
}
