// Popup menus as data: items with their type, state, id, text and submenu.
// The backend shows a snapshot of a menu while TrackPopupMenu runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gui/Backend.h"
#include "platform/gui/Handles.h"

namespace win32::gui {

struct MenuItem {
    UINT type = MFT_STRING;
    UINT state = 0;
    UINT id = 0;
    std::string text;
    HMENU submenu = nullptr;
    ULONG_PTR data = 0;
};

struct MenuObject {
    bool popup = true;
    std::vector<MenuItem> items;
};

// Guards every menu's items.
std::mutex& MenuMutex();
HandleTable<MenuObject>& MenuTable();
// The menu and its submenus as the backend and the driver see them.
MenuSnapshot SnapshotMenu(HMENU menu);
// Whether id names an enabled command item of the snapshot (submenus included).
bool SnapshotHasCommand(const std::vector<MenuItemView>& items, UINT id);
// The id of the enabled command item with this label, 0 when there is none.
UINT SnapshotCommandFor(const std::vector<MenuItemView>& items, const std::string& label);

}  // namespace win32::gui
