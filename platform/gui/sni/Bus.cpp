// The session-bus connection (see Bus.h).
#include "platform/gui/sni/Bus.h"

#include <ctime>

namespace win32::gui::sni {

namespace {

// A bus that does not answer a call within this time is treated as gone, so a
// hung peer cannot hold the program's windows for long.
constexpr std::uint64_t CallTimeoutUs = 2'000'000;

std::uint64_t NowUs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);  // the clock sd-bus gives its timeouts in
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000;
}

}  // namespace

std::unique_ptr<Bus> Bus::Open()
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return nullptr;
    sd_bus_set_method_call_timeout(bus, CallTimeoutUs);
    std::unique_ptr<Bus> out(new Bus(bus));
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || unique == nullptr)
        return nullptr;  // the address named no bus that answers
    out->unique_ = unique;
    return out;
}

Bus::Bus(sd_bus* bus) : bus_(bus)
{
}

Bus::~Bus()
{
    // Sends what is still queued (an item's last words) before closing.
    sd_bus_flush_close_unref(bus_);
}

pollfd Bus::Descriptor() const
{
    const int events = connected_ ? sd_bus_get_events(bus_) : 0;
    return pollfd{connected_ ? sd_bus_get_fd(bus_) : -1, static_cast<short>(events > 0 ? events : 0), 0};
}

long long Bus::TimeoutMs() const
{
    std::uint64_t due = 0;
    if (!connected_ || sd_bus_get_timeout(bus_, &due) < 0 || due == UINT64_MAX)
        return -1;
    // An absolute time on the monotonic clock, rounded up so a wait does not end
    // just before it and spin.
    const std::uint64_t now = NowUs();
    return due <= now ? 0 : static_cast<long long>((due - now + 999) / 1000);
}

bool Bus::Process()
{
    if (!connected_)
        return false;
    int r;
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (r < 0 || !sd_bus_is_open(bus_))
        connected_ = false;
    return connected_;
}

}  // namespace win32::gui::sni
