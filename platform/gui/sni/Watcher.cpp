// The watcher's state on the bus (see Watcher.h).
#include "platform/gui/sni/Watcher.h"

namespace win32::gui::sni {

namespace {

constexpr const char* WatcherInterface = "org.kde.StatusNotifierWatcher";

}  // namespace

Watcher::Watcher(Bus& bus, std::function<void()> changed) : bus_(bus), changed_(std::move(changed))
{
    sd_bus* b = bus_.get();
    // The matches first, so a change between them and the question is not missed.
    std::string rule = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                   "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
        WatcherName + "'";
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_match(b, &slot, rule.c_str(), OnOwnerChanged, this) >= 0)
        ownerMatch_.reset(slot);
    // The sender is checked in the handlers: a match on a well-known sender name
    // is not applied on our side of the bus.
    slot = nullptr;
    if (sd_bus_match_signal(b, &slot, nullptr, WatcherPath, WatcherInterface, "StatusNotifierHostRegistered",
                            OnHostRegistered, this) >= 0)
        hostMatch_.reset(slot);
    slot = nullptr;
    if (sd_bus_match_signal(b, &slot, nullptr, WatcherPath, WatcherInterface, "StatusNotifierHostUnregistered",
                            OnHostUnregistered, this) >= 0)
        hostGoneMatch_.reset(slot);

    sd_bus_message* reply = nullptr;
    const char* owner = nullptr;
    if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                           nullptr, &reply, "s", WatcherName) >= 0 &&
        sd_bus_message_read(reply, "s", &owner) >= 0 && owner != nullptr)
        owner_ = owner;
    sd_bus_message_unref(reply);
    if (!owner_.empty()) {
        int host = 0;
        hostRegistered_ = sd_bus_get_property_trivial(b, owner_.c_str(), WatcherPath, WatcherInterface,
                                                      "IsStatusNotifierHostRegistered", nullptr, 'b', &host) >= 0 &&
            host != 0;
    }
}

void Watcher::Set(const std::string& owner, bool host)
{
    if (owner == owner_ && host == hostRegistered_)
        return;
    owner_ = owner;
    hostRegistered_ = host;
    changed_();
}

void Watcher::AskHostRegistered()
{
    sd_bus_slot* slot = nullptr;
    hostQuery_.reset();
    if (sd_bus_call_method_async(bus_.get(), &slot, owner_.c_str(), WatcherPath, "org.freedesktop.DBus.Properties",
                                 "Get", OnHostProperty, this, "ss", WatcherInterface,
                                 "IsStatusNotifierHostRegistered") >= 0)
        hostQuery_.reset(slot);
}

int Watcher::OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*)
{
    auto* w = static_cast<Watcher*>(self);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0)
        return 0;
    w->hostQuery_.reset();
    w->Set(after ? after : "", false);
    // A watcher that has just started may have its host already (a panel that is both).
    if (!w->owner_.empty())
        w->AskHostRegistered();
    return 0;
}

int Watcher::OnHostRegistered(sd_bus_message* m, void* self, sd_bus_error*)
{
    auto* w = static_cast<Watcher*>(self);
    const char* sender = sd_bus_message_get_sender(m);
    if (!w->owner_.empty() && sender != nullptr && w->owner_ == sender)
        w->Set(w->owner_, true);
    return 0;
}

int Watcher::OnHostUnregistered(sd_bus_message* m, void* self, sd_bus_error*)
{
    auto* w = static_cast<Watcher*>(self);
    const char* sender = sd_bus_message_get_sender(m);
    if (!w->owner_.empty() && sender != nullptr && w->owner_ == sender)
        w->AskHostRegistered();  // one host gone; others may remain
    return 0;
}

int Watcher::OnHostProperty(sd_bus_message* m, void* self, sd_bus_error*)
{
    auto* w = static_cast<Watcher*>(self);
    int host = 0;
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "v", "b", &host) < 0)
        host = 0;
    w->Set(w->owner_, host != 0);
    return 0;
}

}  // namespace win32::gui::sni
