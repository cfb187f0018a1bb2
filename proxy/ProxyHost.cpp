#include "proxy/ProxyHost.h"

#include <atomic>

#include "foundation/TextString.h"
#include "proxy/ConnectTarget.h"

namespace {

std::atomic<ProxyHost*> currentHost{nullptr};

}  // namespace

ProxyHost* GetProxyHost()
{
    return currentHost.load(std::memory_order_acquire);
}

void SetProxyHost(ProxyHost* host)
{
    currentHost.store(host, std::memory_order_release);
}

void ProxyHost::GetConnectPorts(TextString& ports)
{
    ports.Assign(DefaultConnectPorts);
}

SessionLimits ProxyHost::GetSessionLimits()
{
    return SessionLimits();
}

std::string DurationText(win32::DWORD milliseconds)
{
    if (milliseconds % 1000 == 0) {
        return std::to_string(milliseconds / 1000) + " s";
    }
    return std::to_string(milliseconds) + " ms";
}
