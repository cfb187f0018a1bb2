#include "platform/gui/x11/MessageBoxWindow.h"

namespace win32::gui::x11 {

int RunMessageBox(Connection&, HWND, const std::string&, const std::string&, UINT type, ModalLoop&)
{
    return DefaultBoxButton(type);
}

}  // namespace win32::gui::x11
