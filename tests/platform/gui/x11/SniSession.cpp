#include "SniSession.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace zorvan::x11test {

namespace {

long long Now()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr const char* WatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* ItemInterface = "org.kde.StatusNotifierItem";

}  // namespace

DbusDaemon::DbusDaemon(const std::vector<std::string>& env)
{
    std::string buffer = (std::filesystem::temp_directory_path() / "sni-bus-XXXXXX").string();
    if (mkdtemp(buffer.data()) == nullptr)
        return;
    folder_ = buffer;
    const std::string address = "unix:path=" + folder_ + "/bus";
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}, env,
        false);
    const long long end = Now() + 10000;
    while (Now() < end && daemon_->Running()) {
        if (sd_bus* bus = Connect(address)) {
            sd_bus_flush_close_unref(bus);
            address_ = address;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

DbusDaemon::~DbusDaemon()
{
    daemon_.reset();
    if (!folder_.empty())
        std::filesystem::remove_all(folder_);
}

sd_bus* Connect(const std::string& address)
{
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return nullptr;
    const char* unique = nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
        sd_bus_get_unique_name(bus, &unique) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus, 10'000'000);
    return bus;
}

// ---- the watcher

TestWatcher::TestWatcher(const std::string& address, bool hostRegistered, bool refuse)
    : host_(hostRegistered), refuse_(refuse)
{
    bus_ = Connect(address);
    if (bus_ == nullptr)
        return;
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", OnRegisterItem, 0),
        SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", OnRegisterHost, 0),
        SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", OnProperty, 0, 0),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", OnProperty, 0, 0),
        SD_BUS_PROPERTY("ProtocolVersion", "i", OnProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
        SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
        SD_BUS_VTABLE_END};
    ok_ = sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", WatcherInterface, vtable, this) >= 0 &&
        sd_bus_add_match(bus_, nullptr, "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'",
                         OnOwnerChanged, this) >= 0 &&
        sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) >= 0;
    if (ok_)
        thread_ = std::thread([this] { Run(); });
}

TestWatcher::~TestWatcher()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (bus_ != nullptr)
        sd_bus_flush_close_unref(bus_);
}

void TestWatcher::Run()
{
    while (!stop_) {
        if (hostRequested_.exchange(false)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                host_ = true;
            }
            sd_bus_emit_signal(bus_, "/StatusNotifierWatcher", WatcherInterface, "StatusNotifierHostRegistered", "");
        }
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 20'000);
    }
}

void TestWatcher::RegisterHost()
{
    hostRequested_ = true;
}

int TestWatcher::OnRegisterItem(sd_bus_message* m, void* self, sd_bus_error* error)
{
    auto* w = static_cast<TestWatcher*>(self);
    if (w->refuse_) {
        ++w->refused_;
        return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not listed here");
    }
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0)
        return r;
    std::string name = service;
    if (!name.empty() && name[0] == '/')
        name = sd_bus_message_get_sender(m) + name;
    {
        std::lock_guard<std::mutex> lock(w->mutex_);
        w->items_.push_back(name);
    }
    sd_bus_emit_signal(w->bus_, "/StatusNotifierWatcher", WatcherInterface, "StatusNotifierItemRegistered", "s",
                       name.c_str());
    return sd_bus_reply_method_return(m, "");
}

int TestWatcher::OnRegisterHost(sd_bus_message* m, void* self, sd_bus_error*)
{
    auto* w = static_cast<TestWatcher*>(self);
    {
        std::lock_guard<std::mutex> lock(w->mutex_);
        w->host_ = true;
    }
    sd_bus_emit_signal(w->bus_, "/StatusNotifierWatcher", WatcherInterface, "StatusNotifierHostRegistered", "");
    return sd_bus_reply_method_return(m, "");
}

int TestWatcher::OnProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                            sd_bus_error*)
{
    auto* w = static_cast<TestWatcher*>(self);
    std::lock_guard<std::mutex> lock(w->mutex_);
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered")
        return sd_bus_message_append(reply, "b", w->host_ ? 1 : 0);
    if (name == "ProtocolVersion")
        return sd_bus_message_append(reply, "i", 0);
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const std::string& item : w->items_)
        if (r >= 0)
            r = sd_bus_message_append(reply, "s", item.c_str());
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int TestWatcher::OnOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*)
{
    auto* w = static_cast<TestWatcher*>(self);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || after == nullptr || after[0] != '\0')
        return 0;
    std::lock_guard<std::mutex> lock(w->mutex_);
    std::erase_if(w->items_, [&](const std::string& item) {
        return item == name || item.compare(0, std::string(before).size() + 1, std::string(before) + "/") == 0;
    });
    return 0;
}

std::vector<std::string> TestWatcher::Items()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

std::string TestWatcher::WaitItem(int timeoutMs)
{
    const long long end = Now() + timeoutMs;
    while (Now() < end) {
        auto items = Items();
        if (!items.empty())
            return items.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
}

// ---- the host

TestHost::TestHost(const std::string& address)
{
    bus_ = Connect(address);
    if (bus_ != nullptr)
        sd_bus_add_match(bus_, nullptr, "type='signal'", OnSignal, this);
}

TestHost::~TestHost()
{
    if (bus_ != nullptr)
        sd_bus_flush_close_unref(bus_);
}

int TestHost::OnSignal(sd_bus_message* m, void* self, sd_bus_error*)
{
    const char* member = sd_bus_message_get_member(m);
    if (member != nullptr)
        ++static_cast<TestHost*>(self)->signals_[member];
    return 0;
}

int TestHost::Signals(const std::string& member)
{
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    return signals_[member];
}

bool TestHost::WaitSignal(const std::string& member, int seen, int timeoutMs)
{
    const long long end = Now() + timeoutMs;
    while (Signals(member) <= seen) {
        const long long left = end - Now();
        if (left <= 0)
            return false;
        sd_bus_wait(bus_, static_cast<std::uint64_t>(std::min(left, 100LL)) * 1000);
    }
    return true;
}

namespace {

// An item's service name and the path of its object ("name" alone means /StatusNotifierItem).
std::pair<std::string, std::string> Split(const std::string& item)
{
    const size_t slash = item.find('/');
    if (slash == std::string::npos)
        return {item, "/StatusNotifierItem"};
    return {item.substr(0, slash), item.substr(slash)};
}

}  // namespace

bool TestHost::BusHasName(const std::string& name)
{
    sd_bus_message* reply = nullptr;
    int has = 0;
    bool ok = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", nullptr, &reply, "s", name.c_str()) >= 0 &&
        sd_bus_message_read(reply, "b", &has) >= 0;
    sd_bus_message_unref(reply);
    return ok && has != 0;
}

std::string TestHost::FirstItem()
{
    char** items = nullptr;
    std::string out;
    if (sd_bus_get_property_strv(bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", WatcherInterface,
                                 "RegisteredStatusNotifierItems", nullptr, &items) >= 0 &&
        items != nullptr && items[0] != nullptr)
        out = items[0];
    for (char** i = items; i != nullptr && *i != nullptr; ++i)
        free(*i);
    free(items);
    return out;
}

std::string TestHost::StringProperty(const std::string& item, const std::string& name)
{
    auto [service, path] = Split(item);
    char* value = nullptr;
    if (sd_bus_get_property_string(bus_, service.c_str(), path.c_str(), ItemInterface, name.c_str(), nullptr, &value) <
        0)
        return "<error>";
    std::string out = value;
    free(value);
    return out;
}

std::string TestHost::ObjectProperty(const std::string& item, const std::string& name)
{
    auto [service, path] = Split(item);
    sd_bus_message* reply = nullptr;
    const char* value = nullptr;
    std::string out = "<error>";
    if (sd_bus_get_property(bus_, service.c_str(), path.c_str(), ItemInterface, name.c_str(), nullptr, &reply, "o") >=
            0 &&
        sd_bus_message_read(reply, "o", &value) >= 0)
        out = value;
    sd_bus_message_unref(reply);
    return out;
}

bool TestHost::BoolProperty(const std::string& item, const std::string& name)
{
    auto [service, path] = Split(item);
    int value = 0;
    return sd_bus_get_property_trivial(bus_, service.c_str(), path.c_str(), ItemInterface, name.c_str(), nullptr, 'b',
                                       &value) >= 0 &&
        value != 0;
}

std::vector<std::pair<int, std::vector<std::uint8_t>>> TestHost::Pixmaps(const std::string& item)
{
    auto [service, path] = Split(item);
    std::vector<std::pair<int, std::vector<std::uint8_t>>> out;
    sd_bus_message* reply = nullptr;
    if (sd_bus_get_property(bus_, service.c_str(), path.c_str(), ItemInterface, "IconPixmap", nullptr, &reply,
                            "a(iiay)") < 0)
        return out;
    if (sd_bus_message_enter_container(reply, 'a', "(iiay)") > 0) {
        while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
            int w = 0, h = 0;
            const void* data = nullptr;
            size_t size = 0;
            sd_bus_message_read(reply, "ii", &w, &h);
            sd_bus_message_read_array(reply, 'y', &data, &size);
            sd_bus_message_exit_container(reply);
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            out.emplace_back(w == h ? w : -1, std::vector<std::uint8_t>(bytes, bytes + size));
        }
    }
    sd_bus_message_unref(reply);
    return out;
}

std::string TestHost::ToolTipTitle(const std::string& item)
{
    auto [service, path] = Split(item);
    sd_bus_message* reply = nullptr;
    std::string out = "<error>";
    if (sd_bus_get_property(bus_, service.c_str(), path.c_str(), ItemInterface, "ToolTip", nullptr, &reply,
                            "(sa(iiay)ss)") >= 0 &&
        sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") > 0) {
        const char *icon = nullptr, *title = nullptr, *text = nullptr;
        if (sd_bus_message_read(reply, "s", &icon) >= 0 && sd_bus_message_skip(reply, "a(iiay)") >= 0 &&
            sd_bus_message_read(reply, "ss", &title, &text) >= 0)
            out = title;
    }
    sd_bus_message_unref(reply);
    return out;
}

bool TestHost::Call(const std::string& item, const std::string& path, const std::string& interface,
                    const std::string& method, const char* types, int x, int y)
{
    const std::string service = Split(item).first;
    sd_bus_message* reply = nullptr;
    int r = std::string(types) == "ii" ? sd_bus_call_method(bus_, service.c_str(), path.c_str(), interface.c_str(),
                                                            method.c_str(), nullptr, &reply, "ii", x, y)
                                       : sd_bus_call_method(bus_, service.c_str(), path.c_str(), interface.c_str(),
                                                            method.c_str(), nullptr, &reply, "");
    sd_bus_message_unref(reply);
    return r >= 0;
}

namespace {

int ReadNode(sd_bus_message* m, LayoutItem* node)
{
    int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
    if (r <= 0)
        return r < 0 ? r : -1;
    r = sd_bus_message_read(m, "i", &node->id);
    if (r < 0)
        return r;
    r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        char type = 0;
        const char* contents = nullptr;
        sd_bus_message_peek_type(m, &type, &contents);
        std::string value;
        if (contents != nullptr && std::string(contents) == "s") {
            const char* s = nullptr;
            sd_bus_message_read(m, "v", "s", &s);
            value = s;
        } else if (contents != nullptr && std::string(contents) == "b") {
            int b = 0;
            sd_bus_message_read(m, "v", "b", &b);
            value = b ? "1" : "0";
        } else if (contents != nullptr && std::string(contents) == "i") {
            int i = 0;
            sd_bus_message_read(m, "v", "i", &i);
            value = std::to_string(i);
        } else {
            sd_bus_message_skip(m, "v");
            value = "?";
        }
        node->props[key] = value;
        r = sd_bus_message_exit_container(m);
    }
    if (r < 0)
        return r;
    sd_bus_message_exit_container(m);
    r = sd_bus_message_enter_container(m, 'a', "v");
    while (r > 0 && (r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
        LayoutItem child;
        r = ReadNode(m, &child);
        if (r < 0)
            return r;
        node->children.push_back(std::move(child));
        r = sd_bus_message_exit_container(m);
    }
    if (r < 0)
        return r;
    sd_bus_message_exit_container(m);
    return sd_bus_message_exit_container(m);
}

}  // namespace

bool TestHost::GetLayout(const std::string& item, LayoutItem* root, unsigned* revision)
{
    const std::string service = Split(item).first;
    const std::string menu = ObjectProperty(item, "Menu");
    sd_bus_message* reply = nullptr;
    unsigned rev = 0;
    bool ok = sd_bus_call_method(bus_, service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout", nullptr,
                                 &reply, "iias", 0, -1, 0) >= 0 &&
        sd_bus_message_read(reply, "u", &rev) >= 0 && ReadNode(reply, root) >= 0;
    sd_bus_message_unref(reply);
    if (revision != nullptr)
        *revision = rev;
    return ok;
}

bool TestHost::AboutToShow(const std::string& item, int id, bool* needUpdate)
{
    const std::string service = Split(item).first;
    const std::string menu = ObjectProperty(item, "Menu");
    sd_bus_message* reply = nullptr;
    int value = 0;
    bool ok = sd_bus_call_method(bus_, service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "AboutToShow", nullptr,
                                 &reply, "i", id) >= 0 &&
        sd_bus_message_read(reply, "b", &value) >= 0;
    sd_bus_message_unref(reply);
    *needUpdate = value != 0;
    return ok;
}

bool TestHost::Clicked(const std::string& item, int id)
{
    const std::string service = Split(item).first;
    const std::string menu = ObjectProperty(item, "Menu");
    sd_bus_message* reply = nullptr;
    bool ok = sd_bus_call_method(bus_, service.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event", nullptr,
                                 &reply, "isvu", id, "clicked", "i", 0, 0u) >= 0;
    sd_bus_message_unref(reply);
    return ok;
}

}  // namespace zorvan::x11test
