// What the StatusNotifierItem tests run besides the X session: a private
// dbus-daemon, a StatusNotifierWatcher of the test's own on its own thread (it
// lists items and says whether a host is registered), and a host's side of the
// calls (properties, the menu's layout, events, activation) made with sd-bus
// from the test's thread. Every wait is bounded.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "X11Session.h"

namespace zorvan::x11test {

// A private session bus; Address() is "" when it did not start.
class DbusDaemon {
public:
    // env: for the daemon and the services it starts (their HOME, say).
    explicit DbusDaemon(const std::vector<std::string>& env = {});
    ~DbusDaemon();
    const std::string& Address() const { return address_; }
    std::string Env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

private:
    std::string folder_;
    std::string address_;
    std::unique_ptr<Child> daemon_;
};

// sd-bus connection to the daemon's address (null on failure).
sd_bus* Connect(const std::string& address);

class TestWatcher {
public:
    // hostRegistered: whether it says a host is registered (and signals one when it
    // starts); refuse: it answers every registration with an error.
    TestWatcher(const std::string& address, bool hostRegistered = true, bool refuse = false);
    ~TestWatcher();
    bool Ok() const { return ok_; }
    // Item service names registered and still on the bus.
    std::vector<std::string> Items();
    // Waits until an item is registered; its service name, "" on timeout.
    std::string WaitItem(int timeoutMs);
    void RegisterHost();  // says a host came (StatusNotifierHostRegistered)

private:
    void Run();
    static int OnRegisterItem(sd_bus_message* m, void* self, sd_bus_error*);
    static int OnRegisterHost(sd_bus_message* m, void* self, sd_bus_error*);
    static int OnProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                          sd_bus_error*);
    static int OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);

    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hostRequested_{false};
    std::mutex mutex_;
    std::vector<std::string> items_;
    bool host_;
    bool refuse_;
    std::atomic<int> refused_{0};
    std::thread thread_;

public:
    int Refused() const { return refused_; }
};

// One item of a menu layout as a host reads it.
struct LayoutItem {
    int id = 0;
    std::map<std::string, std::string> props;  // strings as they are, b and i as decimal text
    std::vector<LayoutItem> children;
    std::string Prop(const std::string& name) const
    {
        auto it = props.find(name);
        return it == props.end() ? "" : it->second;
    }
};

class TestHost {
public:
    explicit TestHost(const std::string& address);
    ~TestHost();
    bool Ok() const { return bus_ != nullptr; }
    sd_bus* bus() const { return bus_; }

    bool BusHasName(const std::string& name);
    // The first item the watcher on the bus lists ("" for none).
    std::string FirstItem();
    std::string StringProperty(const std::string& item, const std::string& name);
    std::string ObjectProperty(const std::string& item, const std::string& name);
    bool BoolProperty(const std::string& item, const std::string& name);
    // IconPixmap: each picture's size and its bytes (ARGB, network order).
    std::vector<std::pair<int, std::vector<std::uint8_t>>> Pixmaps(const std::string& item);
    std::string ToolTipTitle(const std::string& item);
    bool Call(const std::string& item, const std::string& path, const std::string& interface, const std::string& method,
              const char* types = "", int x = 0, int y = 0);
    // com.canonical.dbusmenu at the item's Menu path.
    bool GetLayout(const std::string& item, LayoutItem* root, unsigned* revision = nullptr);
    bool AboutToShow(const std::string& item, int id, bool* needUpdate);
    bool Clicked(const std::string& item, int id);
    // Counts signals of this member from anyone, from the start of the host.
    int Signals(const std::string& member);
    // Handles incoming signals until Signals(member) > seen or timeoutMs pass.
    bool WaitSignal(const std::string& member, int seen, int timeoutMs);

private:
    static int OnSignal(sd_bus_message* m, void* self, sd_bus_error*);
    sd_bus* bus_ = nullptr;
    std::map<std::string, int> signals_;
};

}  // namespace zorvan::x11test
