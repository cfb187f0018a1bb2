// x11-sni-click: a StatusNotifierItem host's clicks on the bench program's menu
// item 2, timed from the Event call to the changed menu's LayoutUpdated reaching
// the host (the program has acted on the choice and its menu shows it), as a
// host's menu sees a choice take effect. The item is the first the watcher lists.
// Usage: x11-sni-click [clicks]
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

double NowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

int updates = 0;

int OnLayoutUpdated(sd_bus_message*, void*, sd_bus_error*)
{
    ++updates;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const int clicks = argc > 1 ? std::atoi(argv[1]) : 20;
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        std::fprintf(stderr, "x11-sni-click: no session bus\n");
        return 1;
    }
    std::string item;
    for (int tries = 0; tries < 100 && item.empty(); ++tries) {
        char** items = nullptr;
        if (sd_bus_get_property_strv(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                     "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", nullptr,
                                     &items) >= 0 &&
            items != nullptr && items[0] != nullptr)
            item = items[0];
        for (char** i = items; i != nullptr && *i != nullptr; ++i)
            free(*i);
        free(items);
        if (item.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (item.empty()) {
        std::fprintf(stderr, "x11-sni-click: no item registered\n");
        return 1;
    }
    const std::string service = item.substr(0, item.find('/'));
    sd_bus_match_signal(bus, nullptr, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated",
                        OnLayoutUpdated, nullptr);
    // The first layout, as a host fetches it at registration.
    sd_bus_message* reply = nullptr;
    sd_bus_call_method(bus, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", nullptr, &reply, "iias",
                       0, -1, 0);
    sd_bus_message_unref(reply);
    std::vector<double> ms;
    for (int i = 0; i < clicks; ++i) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        const int seen = updates;
        const double t0 = NowMs();
        reply = nullptr;
        sd_bus_call_method(bus, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", nullptr, &reply, "isvu",
                           2, "clicked", "i", 0, 0u);
        sd_bus_message_unref(reply);
        while (updates == seen && NowMs() - t0 < 5000) {
            if (sd_bus_process(bus, nullptr) == 0)
                sd_bus_wait(bus, 100'000);
        }
        if (updates == seen) {
            std::fprintf(stderr, "x11-sni-click: no LayoutUpdated within 5 s\n");
            return 1;
        }
        ms.push_back(NowMs() - t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::sort(ms.begin(), ms.end());
    std::printf("host click to the choice shown in the menu (%d clicks): median %.3f ms  p95 %.3f ms  max %.3f ms  "
                "(target <= 100 ms: %s)\n",
                clicks, ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back(), ms.back() <= 100 ? "PASS" : "FAIL");
    sd_bus_flush_close_unref(bus);
    return 0;
}
