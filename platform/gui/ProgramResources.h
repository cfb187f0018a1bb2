// The program's own resources, compiled in: the icons that LoadIconA finds by
// number. The table is defined by the resources library (resources/), which
// every program that links the desktop layer links too. Each icon is XPM text
// (32 x 32, at most 16 colours, "None" for transparent).
#pragma once

namespace win32::gui {

struct IconResource {
    int id;
    const char* const* xpm;
};

// The icons, and their number in *count.
const IconResource* ProgramIcons(int* count);

}  // namespace win32::gui
