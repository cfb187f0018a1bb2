#include "platform/gui/x11/TrayDock.h"

#include "platform/gui/x11/Connection.h"

namespace win32::gui::x11 {

class DockedIcon { };

TrayDock::TrayDock(Connection& c) : c_(c)
{
}
TrayDock::~TrayDock() = default;
void TrayDock::Sync()
{
}
bool TrayDock::Watches(const XEvent&) const
{
    return false;
}
void TrayDock::HandleRoot(XEvent&)
{
}
void TrayDock::Abandon()
{
}

}  // namespace win32::gui::x11
