// Choosing the display backend, once, at first use: ZORVAN_BACKEND=headless or
// x11 decides; without it X11 when DISPLAY names a server that answers, else
// headless with one line on stderr saying so.
#include "platform/gui/Backend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gui/HeadlessBackend.h"
#include "platform/gui/x11/X11Backend.h"

namespace win32::gui {

namespace {

Backend* CreateBackend()
{
    const char* forced = std::getenv("ZORVAN_BACKEND");
    const char* display = std::getenv("DISPLAY");
    if (forced != nullptr && std::strcmp(forced, "headless") == 0)
        return new HeadlessBackend;
    if (forced != nullptr && std::strcmp(forced, "x11") != 0 && forced[0] != '\0')
        std::fprintf(stderr, "zorvan: ZORVAN_BACKEND=%s is neither headless nor x11; choosing as without it\n", forced);
    bool wantX11 = forced != nullptr && std::strcmp(forced, "x11") == 0;
    if (Backend* x11 = x11::CreateX11Backend())
        return x11;
    if (wantX11) {
        // The user asked for windows; running invisibly instead would hide the failure.
        // _Exit: this runs inside the backend's first use, which exit's destructors would re-enter.
        std::fprintf(stderr, "zorvan: ZORVAN_BACKEND=x11 but no X server answers at DISPLAY=%s\n",
                     display ? display : "(unset)");
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::fprintf(stderr, "zorvan: no X server answers at DISPLAY=%s; running headless (nothing is shown)\n",
                 display ? display : "(unset)");
    return new HeadlessBackend;
}

}  // namespace

Backend& TheBackend()
{
    static Backend* backend = CreateBackend();  // kept for the life of the process
    return *backend;
}

HeadlessBackend* Headless()
{
    return dynamic_cast<HeadlessBackend*>(&TheBackend());
}

}  // namespace win32::gui
