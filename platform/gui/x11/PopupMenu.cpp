#include "platform/gui/x11/PopupMenu.h"

namespace win32::gui::x11 {

UINT RunPopupMenu(Connection&, const MenuSnapshot&, UINT, POINT, HWND, ModalLoop&)
{
    return 0;
}

}  // namespace win32::gui::x11
