// Whether the session bus has a StatusNotifierWatcher with a host registered
// (a panel that shows items), kept up to date from the bus's own signals: the
// watcher's name changing owner (it starts, ends or restarts) and hosts
// registering with it. Nothing is polled.
#pragma once

#include <functional>
#include <string>

#include "platform/gui/sni/Bus.h"

namespace win32::gui::sni {

constexpr const char* WatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* WatcherPath = "/StatusNotifierWatcher";

class Watcher {
public:
    // Asks the bus once for the present state; changed runs (inside Bus::Process)
    // whenever it changes later.
    Watcher(Bus& bus, std::function<void()> changed);
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // The watcher's unique name ("" while there is none); a restart changes it.
    const std::string& Owner() const { return owner_; }
    bool HostRegistered() const { return hostRegistered_; }
    bool Usable() const { return !owner_.empty() && hostRegistered_; }

private:
    static int OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);
    static int OnHostRegistered(sd_bus_message* m, void* self, sd_bus_error*);
    static int OnHostUnregistered(sd_bus_message* m, void* self, sd_bus_error*);
    static int OnHostProperty(sd_bus_message* m, void* self, sd_bus_error*);
    void AskHostRegistered();
    void Set(const std::string& owner, bool host);

    Bus& bus_;
    std::function<void()> changed_;
    std::string owner_;
    bool hostRegistered_ = false;
    Slot ownerMatch_, hostMatch_, hostGoneMatch_, hostQuery_;
};

}  // namespace win32::gui::sni
