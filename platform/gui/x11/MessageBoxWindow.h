// MessageBoxA on X: a dialog window transient for its owner (or centred on the
// screen) with the icon, the wrapped text and the buttons of the box type;
// task-modal for the thread's windows while its loop dispatches the rest.
#pragma once

#include <string>

#include "platform/gui/Backend.h"

namespace win32::gui::x11 {

class Connection;

int RunMessageBox(Connection& connection, HWND owner, const std::string& text, const std::string& caption, UINT type,
                  ModalLoop& loop);

}  // namespace win32::gui::x11
