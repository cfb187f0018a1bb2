// The StatusNotifierItem of one tray icon (see Item.h).
#include "platform/gui/sni/Item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/gui/Input.h"
#include "platform/gui/ProgramResources.h"
#include "platform/gui/User.h"
#include "platform/gui/sni/Watcher.h"

namespace win32::gui::sni {

namespace {

constexpr const char* ItemPath = "/StatusNotifierItem";
constexpr const char* ItemInterface = "org.kde.StatusNotifierItem";

bool Exists(const std::string& path)
{
    struct stat st { };
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ThemeHas(const std::string& icons, const std::string& name)
{
    for (const char* size : {"32x32", "48x48", "64x64", "24x24", "22x22", "16x16", "128x128", "256x256"})
        if (Exists(icons + "/hicolor/" + size + "/apps/" + name + ".png"))
            return true;
    return Exists(icons + "/hicolor/scalable/apps/" + name + ".svg");
}

// The icon folders hosts search: $XDG_DATA_HOME and $XDG_DATA_DIRS, with their defaults.
std::vector<std::string> SearchedIconFolders()
{
    std::vector<std::string> out;
    const char* home = std::getenv("XDG_DATA_HOME");
    const char* user = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        out.push_back(std::string(home) + "/icons");
    else if (user != nullptr && user[0] == '/')
        out.push_back(std::string(user) + "/.local/share/icons");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && dir[0] == '/')
            out.push_back(dir + "/icons");
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// The share/icons folder beside the program's bin/ (an install under another prefix).
std::string OwnIconFolder()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string path(exe, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/')) + "/share/icons";
}

InstalledIcon Lookup(int resourceId)
{
    // The name the program's picture is installed under in the hicolor theme.
    const char* name = IconThemeName(resourceId);
    if (name == nullptr)
        return {};
    for (const std::string& folder : SearchedIconFolders())
        if (ThemeHas(folder, name))
            return {name, ""};
    const std::string own = OwnIconFolder();
    if (!own.empty() && ThemeHas(own, name))
        return {name, own};
    return {};
}

std::atomic<int> serial{0};

}  // namespace

InstalledIcon FindInstalledIcon(int resourceId)
{
    // Looked up once a picture: the icon changes twice a second while sessions log.
    static std::mutex mutex;
    static std::map<int, InstalledIcon> found;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = found.find(resourceId);
    if (it == found.end())
        it = found.emplace(resourceId, Lookup(resourceId)).first;
    return it->second;
}

std::unique_ptr<Item> Item::Create(const TrayIcon& icon, std::shared_ptr<ToggleMemory> memory)
{
    std::shared_ptr<Bus> bus = Bus::Open();
    if (!bus)
        return nullptr;
    char name[96];
    std::snprintf(name, sizeof name, "org.kde.StatusNotifierItem-%d-%d", static_cast<int>(getpid()), ++serial);
    if (sd_bus_request_name(bus->get(), name, 0) < 0)
        return nullptr;
    std::unique_ptr<Item> item(new Item(std::move(bus), icon, std::move(memory), name));
    item->Register();
    return item;
}

Item::Item(std::shared_ptr<Bus> bus, const TrayIcon& icon, std::shared_ptr<ToggleMemory> memory, std::string name)
    : bus_(std::move(bus)),
      icon_(icon),
      name_(std::move(name)),
      installed_(FindInstalledIcon(icon.picture.resourceId)),
      menu_(MenuExport::Create(bus_, {icon.hwnd, icon.id, icon.callbackMessage}, std::move(memory)))
{
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus_->get(), &slot, ItemPath, ItemInterface, Vtable(), this) >= 0)
        vtable_.reset(slot);
}

Item::~Item()
{
    registration_.reset();
    vtable_.reset();
    menu_->Detach();
}

void Item::Register()
{
    sd_bus_slot* slot = nullptr;
    registration_.reset();
    refused_ = false;
    if (sd_bus_call_method_async(bus_->get(), &slot, WatcherName, WatcherPath, "org.kde.StatusNotifierWatcher",
                                 "RegisterStatusNotifierItem", Registered, this, "s", name_.c_str()) >= 0)
        registration_.reset(slot);
}

int Item::Registered(sd_bus_message* m, void* self, sd_bus_error*)
{
    auto* item = static_cast<Item*>(self);
    if (sd_bus_message_is_method_error(m, nullptr)) {
        const sd_bus_error* e = sd_bus_message_get_error(m);
        // No watcher at all: the item waits for one (a forced form).
        if (sd_bus_error_has_names(e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
            return 0;
        std::fprintf(stderr, "zorvan: the StatusNotifierWatcher refused the tray icon: %s\n",
                     e && e->message ? e->message : "no reason given");
        item->refused_ = true;
    }
    return 0;
}

void Item::Update(const TrayIcon& icon)
{
    const bool picture =
        icon.picture.pixels != icon_.picture.pixels || icon.picture.resourceId != icon_.picture.resourceId;
    const bool tip = icon.tip != icon_.tip;
    icon_ = icon;
    menu_->SetOwner({icon.hwnd, icon.id, icon.callbackMessage});
    if (picture) {
        installed_ = FindInstalledIcon(icon.picture.resourceId);
        Emit("NewIcon");
    }
    if (tip) {
        Emit("NewToolTip");
        Emit("NewTitle");
    }
}

void Item::Emit(const char* signal)
{
    sd_bus_emit_signal(bus_->get(), ItemPath, ItemInterface, signal, "");
}

int Item::AppendPixmaps(sd_bus_message* reply) const
{
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (icon_.picture.width > 0 && icon_.picture.height > 0)
        for (int size : PixmapSizes) {
            const std::vector<std::uint8_t> bytes = ArgbBytes(icon_.picture, size);
            if (r >= 0)
                r = sd_bus_message_open_container(reply, 'r', "iiay");
            if (r >= 0)
                r = sd_bus_message_append(reply, "ii", size, size);
            if (r >= 0)
                r = sd_bus_message_append_array(reply, 'y', bytes.data(), bytes.size());
            if (r >= 0)
                r = sd_bus_message_close_container(reply);
        }
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

int Item::Property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                   sd_bus_error*)
{
    auto* item = static_cast<Item*>(self);
    const std::string name = property;
    const std::string title = item->icon_.tip.empty() ? program_invocation_short_name : item->icon_.tip;
    if (name == "Category")
        return sd_bus_message_append(reply, "s", "ApplicationStatus");
    if (name == "Id")
        return sd_bus_message_append(reply, "s", program_invocation_short_name);
    if (name == "Title")
        return sd_bus_message_append(reply, "s", title.c_str());
    if (name == "Status")
        return sd_bus_message_append(reply, "s", "Active");
    if (name == "WindowId")
        return sd_bus_message_append(reply, "i", 0);
    if (name == "IconName")
        return sd_bus_message_append(reply, "s", item->installed_.name.c_str());
    if (name == "IconThemePath")
        return sd_bus_message_append(reply, "s", item->installed_.themePath.c_str());
    if (name == "IconPixmap")
        return item->AppendPixmaps(reply);
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
        return sd_bus_message_append(reply, "s", "");
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
        return sd_bus_message_append(reply, "a(iiay)", 0);
    if (name == "ToolTip") {
        int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
        if (r >= 0)
            r = sd_bus_message_append(reply, "sa(iiay)", "", 0);
        if (r >= 0)
            r = sd_bus_message_append(reply, "ss", title.c_str(), "");
        return r < 0 ? r : sd_bus_message_close_container(reply);
    }
    if (name == "ItemIsMenu")
        return sd_bus_message_append(reply, "b", 0);
    return sd_bus_message_append(reply, "o", MenuPath);  // Menu
}

int Item::Activate(sd_bus_message* m, void* self, sd_bus_error*)
{
    const TrayIcon& icon = static_cast<Item*>(self)->icon_;
    for (UINT mouse : {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP})
        TrayMouse(icon.hwnd, icon.id, icon.callbackMessage, mouse);
    return sd_bus_reply_method_return(m, "");
}

int Item::ContextMenu(sd_bus_message* m, void* self, sd_bus_error*)
{
    const TrayIcon& icon = static_cast<Item*>(self)->icon_;
    TrayMouse(icon.hwnd, icon.id, icon.callbackMessage, WM_RBUTTONDOWN);
    TrayMouse(icon.hwnd, icon.id, icon.callbackMessage, WM_RBUTTONUP);
    return sd_bus_reply_method_return(m, "");
}

int Item::Scroll(sd_bus_message* m, void*, sd_bus_error*)
{
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable* Item::Vtable()
{
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Id", "s", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Title", "s", Property, 0, 0),
        SD_BUS_PROPERTY("Status", "s", Property, 0, 0),
        SD_BUS_PROPERTY("WindowId", "i", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconName", "s", Property, 0, 0),
        SD_BUS_PROPERTY("IconThemePath", "s", Property, 0, 0),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", Property, 0, 0),
        SD_BUS_PROPERTY("OverlayIconName", "s", Property, 0, 0),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", Property, 0, 0),
        SD_BUS_PROPERTY("AttentionIconName", "s", Property, 0, 0),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", Property, 0, 0),
        SD_BUS_PROPERTY("AttentionMovieName", "s", Property, 0, 0),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", Property, 0, 0),
        SD_BUS_PROPERTY("ItemIsMenu", "b", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Menu", "o", Property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD_WITH_ARGS("ContextMenu", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT, ContextMenu, 0),
        SD_BUS_METHOD_WITH_ARGS("Activate", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT, Activate, 0),
        SD_BUS_METHOD_WITH_ARGS("SecondaryActivate", SD_BUS_ARGS("i", x, "i", y), SD_BUS_NO_RESULT, Activate, 0),
        SD_BUS_METHOD_WITH_ARGS("Scroll", SD_BUS_ARGS("i", delta, "s", orientation), SD_BUS_NO_RESULT, Scroll, 0),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
        SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL_WITH_ARGS("NewStatus", SD_BUS_ARGS("s", status), 0),
        SD_BUS_VTABLE_END};
    return table;
}

}  // namespace win32::gui::sni
