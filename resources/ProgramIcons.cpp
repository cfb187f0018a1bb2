// The program's icons, compiled in. 101: the idle snail; 102: the same snail
// reaching forward (the tray icon alternates between the two while sessions
// write log lines); 103: the idle snail struck through by a large red X.
#include "platform/gui/ProgramResources.h"

#include "resources/icon101_idle.xpm"
#include "resources/icon102_busy.xpm"
#include "resources/icon103_stopped.xpm"

namespace win32::gui {

const IconResource* ProgramIcons(int* count)
{
    static const IconResource icons[] = {
        {101, icon101_idle, ProgramIconName},
        {102, icon102_busy, "zorvan-proxy-busy"},
        {103, icon103_stopped, "zorvan-proxy-stopped"},
    };
    *count = static_cast<int>(sizeof icons / sizeof icons[0]);
    return icons;
}

const char* IconThemeName(int resourceId)
{
    int count = 0;
    const IconResource* icons = ProgramIcons(&count);
    for (int i = 0; i < count; ++i)
        if (icons[i].id == resourceId)
            return icons[i].themeName;
    return nullptr;
}

}  // namespace win32::gui
