// zorvan-icon-png: a build tool that writes the program's icons for the
// desktop's icon theme, at each size asked for, scaled with nearest-neighbour
// sampling from the compiled-in pictures.
// Usage: zorvan-icon-png <folder> <size>...
// writes <folder>/<size>x<size>/apps/<theme name>.png for every program icon.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/gui/Icons.h"
#include "platform/gui/ProgramResources.h"

int main(int argc, char** argv)
{
    using namespace win32::gui;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <folder> <size>...\n", argv[0]);
        return 2;
    }
    int count = 0;
    const IconResource* icons = ProgramIcons(&count);
    for (int a = 2; a < argc; ++a) {
        char* end = nullptr;
        const long size = std::strtol(argv[a], &end, 10);
        if (*end != '\0' || size < 1 || size > 1024) {
            std::fprintf(stderr, "%s: not a size: %s\n", argv[0], argv[a]);
            return 2;
        }
        const std::string edge = std::to_string(size);
        const std::filesystem::path folder = std::filesystem::path(argv[1]) / (edge + "x" + edge) / "apps";
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        for (int i = 0; i < count; ++i) {
            IconObject picture;
            const std::string path = (folder / (std::string(icons[i].themeName) + ".png")).string();
            if (!ParseXpm(icons[i].xpm, &picture) ||
                !WriteIconPng(NearestScaledIcon(picture, static_cast<int>(size)), path.c_str())) {
                std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
                return 1;
            }
        }
    }
    return 0;
}
