// One tray icon as an org.kde.StatusNotifierItem: a connection of its own to the
// session bus with the name org.kde.StatusNotifierItem-<pid>-<n>, the item at
// /StatusNotifierItem and its menu at /MenuBar (MenuExport.h), registered with
// the watcher. Activate and SecondaryActivate reach the owner as a double click
// on the icon does, ContextMenu as a right click; NIM_MODIFY becomes NewIcon,
// NewToolTip and NewTitle for what changed. Closing the connection removes the
// item from every host.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/gui/NotifyIcon.h"
#include "platform/gui/sni/Bus.h"
#include "platform/gui/sni/MenuExport.h"

namespace win32::gui::sni {

// The picture sizes a host may ask for; the program's own pictures are 32 px.
constexpr int PixmapSizes[] = {16, 22, 24, 32, 48, 64};

// The icon theme's name of a program icon when that icon is installed ("" when
// not), and the folder holding the theme when it is not one hosts search.
struct InstalledIcon {
    std::string name;
    std::string themePath;
};
InstalledIcon FindInstalledIcon(int resourceId);

class Item {
public:
    // Null when there is no session bus or the name cannot be had.
    static std::unique_ptr<Item> Create(const TrayIcon& icon, std::shared_ptr<ToggleMemory> memory);
    ~Item();
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    void Update(const TrayIcon& icon);
    // Asks the watcher to list the item (again, for a watcher that restarted).
    void Register();
    // The watcher refused the item, or the connection is gone.
    bool Failed() const { return refused_ || !bus_->Connected(); }
    Bus& bus() { return *bus_; }
    const std::string& Name() const { return name_; }
    HWND Owner() const { return icon_.hwnd; }
    std::optional<UINT> Tracked(const MenuSnapshot& menu) { return menu_->Tracked(menu); }
    bool Capturing() const { return menu_->Capturing(); }

private:
    Item(std::shared_ptr<Bus> bus, const TrayIcon& icon, std::shared_ptr<ToggleMemory> memory, std::string name);
    static const sd_bus_vtable* Vtable();
    static int Property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                        sd_bus_error*);
    static int Activate(sd_bus_message* m, void* self, sd_bus_error*);
    static int ContextMenu(sd_bus_message* m, void* self, sd_bus_error*);
    static int Scroll(sd_bus_message* m, void* self, sd_bus_error*);
    static int Registered(sd_bus_message* m, void* self, sd_bus_error*);
    int AppendPixmaps(sd_bus_message* reply) const;
    void Emit(const char* signal);

    std::shared_ptr<Bus> bus_;
    TrayIcon icon_;
    std::string name_;
    InstalledIcon installed_;
    std::shared_ptr<MenuExport> menu_;
    Slot vtable_;
    Slot registration_;
    bool refused_ = false;
};

}  // namespace win32::gui::sni
