// The program's own resources, compiled in: the icons that LoadIconA finds by
// number. The table is defined by the resources library (resources/), which
// every program that links the desktop layer links too. Each icon is XPM text
// (32 x 32, at most 16 colours, "None" for transparent) with the name its
// picture is installed under in the desktop's icon theme.
#pragma once

namespace win32::gui {

// The icon theme name of the program's own icon (the idle picture); the
// desktop entry names it, and a desktop's tray can find the picture by it.
inline constexpr const char* ProgramIconName = "zorvan-proxy";

struct IconResource {
    int id;
    const char* const* xpm;
    const char* themeName;  // installed as share/icons/hicolor/<size>x<size>/apps/<themeName>.png
};

// The icons, and their number in *count.
const IconResource* ProgramIcons(int* count);
// The icon theme name of a program icon by its number; null for another number.
const char* IconThemeName(int resourceId);

}  // namespace win32::gui
