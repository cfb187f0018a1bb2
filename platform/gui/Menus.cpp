// Popup menus: creation, items, destruction with the attached submenus, and
// TrackPopupMenu, whose modal loop belongs to the backend.
#include "platform/gui/Menus.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include "platform/gui/MessageQueue.h"

namespace win32 {
namespace gui {

std::mutex& MenuMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

HandleTable<MenuObject>& MenuTable()
{
    static auto* table = new HandleTable<MenuObject>;
    return *table;
}

namespace {

std::atomic<bool> menuOpen{false};

// The caller holds MenuMutex.
bool Contains(HMENU menu, HMENU wanted, int depth = 0)
{
    if (menu == wanted)
        return true;
    if (depth > 64)
        return true;  // treat absurd nesting as a cycle
    auto m = MenuTable().Find(HandleKey(menu));
    if (!m)
        return false;
    for (const auto& item : m->items)
        if (item.submenu && Contains(item.submenu, wanted, depth + 1))
            return true;
    return false;
}

void SnapshotLocked(HMENU menu, std::vector<MenuItemView>& out, int depth)
{
    auto m = MenuTable().Find(HandleKey(menu));
    if (!m || depth > 64)
        return;
    for (const auto& item : m->items) {
        MenuItemView view;
        view.type = item.type;
        view.state = item.state;
        view.id = item.id;
        view.text = item.text;
        if (item.submenu)
            SnapshotLocked(item.submenu, view.submenu, depth + 1);
        out.push_back(std::move(view));
    }
}

// The caller holds MenuMutex. Finds the menu and position of a command id.
bool FindCommand(HMENU menu, UINT id, HMENU* where, size_t* index, int depth = 0)
{
    auto m = MenuTable().Find(HandleKey(menu));
    if (!m || depth > 64)
        return false;
    for (size_t i = 0; i < m->items.size(); ++i) {
        if (m->items[i].submenu && FindCommand(m->items[i].submenu, id, where, index, depth + 1))
            return true;
        if (!m->items[i].submenu && m->items[i].id == id) {
            *where = menu;
            *index = i;
            return true;
        }
    }
    return false;
}

void DestroyLocked(HMENU menu, int depth)
{
    auto m = MenuTable().Remove(HandleKey(menu));
    if (!m || depth > 64)
        return;
    for (const auto& item : m->items)
        if (item.submenu)
            DestroyLocked(item.submenu, depth + 1);
}

bool Enabled(const MenuItemView& item)
{
    return !item.separator() && item.submenu.empty() && (item.state & MFS_GRAYED) == 0;
}

}  // namespace

std::string ShownLabel(const std::string& text, std::string* accelerator, size_t* mnemonic)
{
    const size_t tab = text.find('\t');
    std::string label = text.substr(0, tab);
    *accelerator = tab == std::string::npos ? "" : text.substr(tab + 1);
    if (mnemonic != nullptr)
        *mnemonic = std::string::npos;
    std::string out;
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '&' && i + 1 < label.size() && label[i + 1] != '&') {
            if (mnemonic != nullptr && *mnemonic == std::string::npos)
                *mnemonic = out.size();
            continue;
        }
        if (label[i] == '&' && i + 1 < label.size())
            ++i;
        out += label[i];
    }
    return out;
}

MenuSnapshot SnapshotMenu(HMENU menu)
{
    std::lock_guard<std::mutex> lock(MenuMutex());
    MenuSnapshot snapshot;
    SnapshotLocked(menu, snapshot.items, 0);
    return snapshot;
}

bool SnapshotHasCommand(const std::vector<MenuItemView>& items, UINT id)
{
    for (const auto& item : items) {
        if (Enabled(item) && item.id == id)
            return true;
        if (!item.submenu.empty() && SnapshotHasCommand(item.submenu, id))
            return true;
    }
    return false;
}

UINT SnapshotCommandFor(const std::vector<MenuItemView>& items, const std::string& label)
{
    for (const auto& item : items) {
        if (Enabled(item) && item.text == label)
            return item.id;
        if (UINT id = SnapshotCommandFor(item.submenu, label))
            return id;
    }
    return 0;
}

}  // namespace gui

using namespace gui;

HMENU CreatePopupMenu()
{
    return HandleFromKey<HMENU>(MenuTable().Add(std::make_shared<MenuObject>()));
}

HMENU CreateMenu()
{
    auto menu = std::make_shared<MenuObject>();
    menu->popup = false;
    return HandleFromKey<HMENU>(MenuTable().Add(std::move(menu)));
}

BOOL DestroyMenu(HMENU menu)
{
    std::lock_guard<std::mutex> lock(MenuMutex());
    if (!MenuTable().Find(HandleKey(menu)))
        return FALSE;
    DestroyLocked(menu, 0);
    return TRUE;
}

BOOL IsMenu(HMENU menu)
{
    return MenuTable().Find(HandleKey(menu)) ? TRUE : FALSE;
}

BOOL InsertMenuItemA(HMENU menu, UINT item, BOOL byPosition, LPCMENUITEMINFOA info)
{
    if (info == nullptr || info->cbSize != sizeof(MENUITEMINFOA))
        return FALSE;
    std::lock_guard<std::mutex> lock(MenuMutex());
    HMENU target = menu;
    size_t index;
    auto m = MenuTable().Find(HandleKey(menu));
    if (!m)
        return FALSE;
    if (byPosition) {
        index = std::min<size_t>(item, m->items.size());
    } else if (!FindCommand(menu, item, &target, &index)) {
        return FALSE;
    }
    MenuItem entry;
    if (info->fMask & MIIM_FTYPE)
        entry.type = info->fType;
    if (info->fMask & MIIM_TYPE) {
        entry.type = info->fType;
        if (!(entry.type & (MFT_SEPARATOR | MFT_BITMAP | MFT_OWNERDRAW)) && info->dwTypeData)
            entry.text = info->dwTypeData;
    }
    if ((info->fMask & MIIM_STRING) && info->dwTypeData)
        entry.text = info->dwTypeData;
    if (info->fMask & MIIM_STATE)
        entry.state = info->fState;
    if (info->fMask & MIIM_ID)
        entry.id = info->wID;
    if (info->fMask & MIIM_DATA)
        entry.data = info->dwItemData;
    if ((info->fMask & MIIM_SUBMENU) && info->hSubMenu) {
        // A submenu must exist and must not hold the menu it goes into.
        if (!MenuTable().Find(HandleKey(info->hSubMenu)) || Contains(info->hSubMenu, target))
            return FALSE;
        entry.submenu = info->hSubMenu;
    }
    auto t = MenuTable().Find(HandleKey(target));
    t->items.insert(t->items.begin() + static_cast<long>(std::min(index, t->items.size())), std::move(entry));
    return TRUE;
}

BOOL GetMenuItemInfoA(HMENU menu, UINT item, BOOL byPosition, LPMENUITEMINFOA info)
{
    if (info == nullptr || info->cbSize != sizeof(MENUITEMINFOA))
        return FALSE;
    std::lock_guard<std::mutex> lock(MenuMutex());
    HMENU where = menu;
    size_t index = item;
    auto m = MenuTable().Find(HandleKey(menu));
    if (!m)
        return FALSE;
    if (!byPosition && !FindCommand(menu, item, &where, &index))
        return FALSE;
    auto w = MenuTable().Find(HandleKey(where));
    if (index >= w->items.size())
        return FALSE;
    const MenuItem& e = w->items[index];
    if (info->fMask & (MIIM_FTYPE | MIIM_TYPE))
        info->fType = e.type;
    if (info->fMask & MIIM_STATE)
        info->fState = e.state;
    if (info->fMask & MIIM_ID)
        info->wID = e.id;
    if (info->fMask & MIIM_SUBMENU)
        info->hSubMenu = e.submenu;
    if (info->fMask & MIIM_DATA)
        info->dwItemData = e.data;
    if (info->fMask & (MIIM_STRING | MIIM_TYPE)) {
        if (info->dwTypeData != nullptr && info->cch > 0) {
            size_t n = std::min<size_t>(e.text.size(), info->cch - 1);
            std::memcpy(info->dwTypeData, e.text.data(), n);
            info->dwTypeData[n] = '\0';
        }
        info->cch = static_cast<UINT>(e.text.size());
    }
    return TRUE;
}

BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR idNewItem, LPCSTR text)
{
    MENUITEMINFOA mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    mii.fType = (flags & MF_SEPARATOR) ? MFT_SEPARATOR : MFT_STRING;
    mii.fState = ((flags & MF_CHECKED) ? MFS_CHECKED : 0) | ((flags & (MF_GRAYED | MF_DISABLED)) ? MFS_GRAYED : 0);
    if (flags & MF_POPUP) {
        mii.fMask |= MIIM_SUBMENU;
        mii.hSubMenu = reinterpret_cast<HMENU>(idNewItem);
    } else {
        mii.wID = static_cast<UINT>(idNewItem);
    }
    mii.dwTypeData = const_cast<LPSTR>(text);
    return InsertMenuItemA(menu, 0xFFFFFFFFu, TRUE, &mii);
}

int GetMenuItemCount(HMENU menu)
{
    std::lock_guard<std::mutex> lock(MenuMutex());
    auto m = MenuTable().Find(HandleKey(menu));
    return m ? static_cast<int>(m->items.size()) : -1;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT*)
{
    if (!IsMenu(menu) || !IsWindow(owner))
        return FALSE;
    bool expected = false;
    if (!menuOpen.compare_exchange_strong(expected, true))
        return FALSE;  // one menu at a time
    MenuSnapshot snapshot = SnapshotMenu(menu);
    ModalLoop loop(CurrentQueue());
    UINT chosen = TheBackend().TrackMenu(snapshot, flags, POINT{x, y}, owner, loop);
    if (!SnapshotHasCommand(snapshot.items, chosen))
        chosen = 0;
    menuOpen.store(false);
    if (flags & TPM_RETURNCMD)
        return static_cast<BOOL>(chosen);
    if (chosen != 0 && !(flags & TPM_NONOTIFY))
        PostMessageA(owner, WM_COMMAND, chosen, 0);
    return TRUE;
}

}  // namespace win32
