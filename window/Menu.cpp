#include "window/Menu.h"

#include <cstring>

namespace {

win32::MENUITEMINFOA EmptyItem(win32::UINT mask, win32::UINT type)
{
    win32::MENUITEMINFOA item{};
    item.cbSize = sizeof(item);
    item.fMask = mask;
    item.fType = type;
    return item;
}

}  // namespace

Menu::~Menu()
{
    Destroy();
}

void Menu::Destroy()
{
    if (handle != nullptr) {
        win32::DestroyMenu(handle);
        handle = nullptr;
    }
}

void Menu::Attach(win32::HMENU menu)
{
    if (menu == handle)
        return;
    Destroy();
    handle = menu;
}

int Menu::InsertAtEnd(win32::MENUITEMINFOA& item)
{
    int position = win32::GetMenuItemCount(handle);
    if (position < 0)
        position = 0;
    return win32::InsertMenuItemA(handle, static_cast<win32::UINT>(position), win32::TRUE, &item);
}

int Menu::AppendSubMenu(const char* text, Menu& submenu)
{
    win32::MENUITEMINFOA item = EmptyItem(win32::MIIM_SUBMENU | win32::MIIM_TYPE | win32::MIIM_DATA, win32::MFT_STRING);
    item.dwTypeData = const_cast<char*>(text);
    item.cch = static_cast<win32::UINT>(std::strlen(text));
    item.hSubMenu = submenu.Handle();
    int result = InsertAtEnd(item);
    if (result != 0)
        submenu.handle = nullptr;
    return result;
}

int Menu::AppendSeparator()
{
    win32::MENUITEMINFOA item = EmptyItem(win32::MIIM_TYPE, win32::MFT_SEPARATOR);
    return InsertAtEnd(item);
}

int Menu::AppendItem(const char* text, unsigned id, int checked, int isDefault, int grayed, int highlighted)
{
    win32::MENUITEMINFOA item =
        EmptyItem(win32::MIIM_STATE | win32::MIIM_ID | win32::MIIM_TYPE | win32::MIIM_DATA, win32::MFT_STRING);
    item.dwTypeData = const_cast<char*>(text);
    item.cch = static_cast<win32::UINT>(std::strlen(text));
    item.wID = id;
    if (checked != 0)
        item.fState |= win32::MFS_CHECKED;
    if (isDefault != 0)
        item.fState |= win32::MFS_DEFAULT;
    if (grayed != 0)
        item.fState |= win32::MFS_GRAYED;
    if (highlighted != 0)
        item.fState |= win32::MFS_HILITE;
    return InsertAtEnd(item);
}

int Menu::TrackAtCursor(win32::HWND owner)
{
    win32::POINT cursor{};
    win32::GetCursorPos(&cursor);
    win32::SetForegroundWindow(owner);
    return win32::TrackPopupMenu(
        handle, win32::TPM_RETURNCMD | win32::TPM_RIGHTBUTTON | win32::TPM_LEFTALIGN | win32::TPM_TOPALIGN, cursor.x,
        cursor.y, 0, owner, nullptr);
}

int PopupMenu::Create()
{
    Destroy();
    Attach(win32::CreatePopupMenu());
    return Handle() != nullptr ? 1 : 0;
}
