// Choosing the display backend, once, at first use.
#include "platform/gui/Backend.h"

#include "platform/gui/HeadlessBackend.h"

namespace win32::gui {

namespace {

// The X11 backend comes here: when DISPLAY names a server that answers it is
// chosen; until then every process runs headless.
Backend* CreateBackend() { return new HeadlessBackend; }

}  // namespace

Backend& TheBackend() {
    static Backend* backend = CreateBackend();  // kept for the life of the process
    return *backend;
}

HeadlessBackend* Headless() { return dynamic_cast<HeadlessBackend*>(&TheBackend()); }

}  // namespace win32::gui
