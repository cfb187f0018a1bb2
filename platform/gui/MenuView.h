// A menu item as a backend shows it and the test driver reads it back: a copy
// of the menu's data, taken when TrackPopupMenu starts.
#pragma once

#include <string>
#include <vector>

#include "platform/Types.h"

namespace win32::gui {

struct MenuItemView {
    UINT type = 0;  // MFT_*
    UINT state = 0;  // MFS_*
    UINT id = 0;
    std::string text;
    std::vector<MenuItemView> submenu;
    bool checked() const { return (state & 0x0008) != 0; }
    bool separator() const { return (type & 0x0800) != 0; }
    bool grayed() const { return (state & 0x0003) != 0; }
};

// What a menu label shows: '&' marks a mnemonic ("&&" is one '&'); a tab parts
// the label from its accelerator text. *mnemonic gets the byte index in the
// shown text of the character it marks (npos for none).
std::string ShownLabel(const std::string& text, std::string* accelerator, size_t* mnemonic = nullptr);

}  // namespace win32::gui
