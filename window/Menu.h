// Owners of menu handles. A Menu destroys its menu (and the submenus
// attached to it) when it is destroyed; PopupMenu creates an empty popup.
#pragma once

#include "platform/Win32.h"

class Menu {
public:
    Menu() = default;
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;
    virtual int Create() = 0;
    virtual ~Menu();

    win32::HMENU Handle() const { return handle; }

    void Destroy();
    // Attaches submenu at the end under text. On success the submenu belongs
    // to this menu: its holder gives it up, so it is destroyed only once.
    int AppendSubMenu(const char* text, Menu& submenu);
    int AppendSeparator();
    // Flags are tested for non-zero: check mark, default item, grayed, highlighted.
    int AppendItem(const char* text, unsigned id, int checked, int isDefault, int grayed, int highlighted);
    // Shows the menu at the mouse cursor, owned by owner, and waits for the
    // user: the chosen id, 0 when the menu was dismissed.
    int TrackAtCursor(win32::HWND owner);

protected:
    void Attach(win32::HMENU menu);

private:
    int InsertAtEnd(win32::MENUITEMINFOA& item);

    win32::HMENU handle = nullptr;
};

class PopupMenu : public Menu {
public:
    // Replaces the menu held by a new empty popup menu; 1 on success, else 0.
    int Create() override;
};
