// TrackPopupMenu on X: override-redirect menu windows drawn with the layer's
// fonts, with the pointer and keyboard grabbed while the menu is up.
#pragma once

#include "platform/gui/Backend.h"

namespace win32::gui::x11 {

class Connection;

// The chosen command id, 0 when dismissed.
UINT RunPopupMenu(Connection& connection, const MenuSnapshot& menu, UINT flags, POINT at, HWND owner, ModalLoop& loop);

}  // namespace win32::gui::x11
