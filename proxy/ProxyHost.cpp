#include "proxy/ProxyHost.h"

#include <atomic>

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
