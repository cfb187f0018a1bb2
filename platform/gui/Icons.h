// Icons and cursors: 32-bit pictures with transparency, from the program's XPM
// resources or drawn by the layer for the predefined ones.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gui/Handles.h"
#include "platform/gui/HeadlessDriver.h"

namespace win32::gui {

// Pixels 0xAARRGGBB; alpha 0 is transparent.
struct IconObject {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    int resourceId = 0;  // program icon number, 0 for others
    bool shared = false;  // predefined: DestroyIcon leaves it alone
};

HandleTable<IconObject>& IconTable();
std::shared_ptr<IconObject> FindIcon(HICON icon);
// Parses XPM text; false for text it cannot read.
bool ParseXpm(const char* const* xpm, IconObject* out);
// As the driver shows it: transparent pixels 0xFF000000.
test::Image ImageOf(const IconObject& icon);
// The picture at size x size pixels, each taken from the nearest source pixel,
// so that pixel art stays crisp at every size.
IconObject NearestScaledIcon(const IconObject& icon, int size);
// An 8-bit RGBA PNG file of the picture; false when it cannot be written.
bool WriteIconPng(const IconObject& icon, const char* path);

// The picture scaled to size x size by area averaging; pixels 0xAARRGGBB with
// the colour premultiplied by alpha.
std::vector<std::uint32_t> ScaleIcon(const IconObject& icon, int size);
// The same as bytes A, R, G, B a pixel (network byte order), not premultiplied.
std::vector<std::uint8_t> ArgbBytes(const IconObject& icon, int size);

}  // namespace win32::gui
