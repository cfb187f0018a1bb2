// LoadIconA / LoadCursorA / DestroyIcon. Program icons come from the compiled-in
// XPM table by number; a null instance gives the predefined pictures, drawn here.
#include "platform/gui/Icons.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>

#include "platform/gui/ProgramResources.h"
#include "platform/gui/User.h"

namespace win32 {
namespace gui {

namespace {

bool ParseColour(const char* spec, std::uint32_t* out)
{
    if (strcasecmp(spec, "None") == 0) {
        *out = 0;
        return true;
    }
    if (spec[0] == '#' && std::strlen(spec) == 7) {
        char* end;
        unsigned long v = std::strtoul(spec + 1, &end, 16);
        if (*end != '\0')
            return false;
        *out = 0xFF000000u | static_cast<std::uint32_t>(v);
        return true;
    }
    static const std::map<std::string, std::uint32_t> named = {
        {"black", 0x000000}, {"white", 0xFFFFFF},  {"red", 0xFF0000},  {"green", 0x00FF00},
        {"blue", 0x0000FF},  {"yellow", 0xFFFF00}, {"gray", 0x808080}, {"grey", 0x808080}};
    auto it = named.find(spec);
    if (it == named.end())
        return false;
    *out = 0xFF000000u | it->second;
    return true;
}

// A predefined icon: a disc or a window in the given colour with a mark.
std::shared_ptr<IconObject> DrawPredefined(WORD id)
{
    auto icon = std::make_shared<IconObject>();
    icon->width = icon->height = 32;
    icon->pixels.assign(32 * 32, 0);
    icon->shared = true;
    std::uint32_t colour = 0xFF3070C0;
    if (id == 32513)
        colour = 0xFFD02020;  // error
    else if (id == 32515)
        colour = 0xFFE0B000;  // warning
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            int dx = x - 16, dy = y - 16;
            bool inside = id == 32512 ? (x >= 3 && x < 29 && y >= 5 && y < 27) : dx * dx + dy * dy <= 14 * 14;
            if (!inside)
                continue;
            bool mark = id == 32512 ? (y < 10) : (dx >= -2 && dx <= 1 && dy >= -8 && dy <= 8 && !(dy > 3 && dy < 6));
            icon->pixels[y * 32 + x] = mark ? 0xFFFFFFFF : (id == 32512 ? 0xFFF0F0F0 : colour);
            if (id == 32512 && (x == 3 || x == 28 || y == 5 || y == 26))
                icon->pixels[y * 32 + x] = 0xFF404040;
            if (id == 32512 && y < 10 && y > 5 && x > 3 && x < 28)
                icon->pixels[y * 32 + x] = 0xFF2050A0;
        }
    return icon;
}

HICON SharedIcon(WORD id)
{
    static std::mutex mutex;
    static auto* icons = new std::map<WORD, HICON>;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = icons->find(id);
    if (it != icons->end())
        return it->second;
    HICON h = HandleFromKey<HICON>(IconTable().Add(DrawPredefined(id)));
    icons->emplace(id, h);
    return h;
}

}  // namespace

HandleTable<IconObject>& IconTable()
{
    static auto* table = new HandleTable<IconObject>;
    return *table;
}

std::shared_ptr<IconObject> FindIcon(HICON icon)
{
    return IconTable().Find(HandleKey(icon));
}

bool ParseXpm(const char* const* xpm, IconObject* out)
{
    if (xpm == nullptr || xpm[0] == nullptr)
        return false;
    int w, h, colours, cpp;
    if (std::sscanf(xpm[0], "%d %d %d %d", &w, &h, &colours, &cpp) != 4 || w <= 0 || h <= 0 || w > 256 || h > 256 ||
        colours <= 0 || colours > 256 || cpp < 1 || cpp > 2)
        return false;
    std::map<std::string, std::uint32_t> table;
    for (int i = 0; i < colours; ++i) {
        const char* line = xpm[1 + i];
        if (line == nullptr || std::strlen(line) < static_cast<size_t>(cpp) + 3)
            return false;
        std::string key(line, cpp);
        const char* c = std::strstr(line + cpp, " c ");
        if (c == nullptr)
            return false;
        char spec[32];
        if (std::sscanf(c + 3, "%31s", spec) != 1)
            return false;
        std::uint32_t value;
        if (!ParseColour(spec, &value))
            return false;
        table[key] = value;
    }
    out->width = w;
    out->height = h;
    out->pixels.assign(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y) {
        const char* row = xpm[1 + colours + y];
        if (row == nullptr || std::strlen(row) < static_cast<size_t>(w * cpp))
            return false;
        for (int x = 0; x < w; ++x) {
            auto it = table.find(std::string(row + x * cpp, cpp));
            if (it == table.end())
                return false;
            out->pixels[static_cast<size_t>(y) * w + x] = it->second;
        }
    }
    return true;
}

test::Image ImageOf(const IconObject& icon)
{
    test::Image image;
    image.width = icon.width;
    image.height = icon.height;
    image.pixels.resize(icon.pixels.size());
    for (size_t i = 0; i < icon.pixels.size(); ++i)
        image.pixels[i] = (icon.pixels[i] >> 24) == 0 ? 0xFF000000u : (icon.pixels[i] & 0x00FFFFFFu);
    return image;
}

std::vector<std::uint32_t> ScaleIcon(const IconObject& icon, int size)
{
    std::vector<std::uint32_t> out(static_cast<size_t>(size > 0 ? size : 0) * (size > 0 ? size : 0), 0);
    if (icon.width <= 0 || icon.height <= 0 || size <= 0)
        return out;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const int x0 = x * icon.width / size, x1 = std::max(x0 + 1, (x + 1) * icon.width / size);
            const int y0 = y * icon.height / size, y1 = std::max(y0 + 1, (y + 1) * icon.height / size);
            unsigned a = 0, r = 0, g = 0, b = 0, n = 0;
            for (int sy = y0; sy < y1; ++sy)
                for (int sx = x0; sx < x1; ++sx) {
                    std::uint32_t p = icon.pixels[static_cast<size_t>(sy) * icon.width + sx];
                    unsigned pa = p >> 24;
                    a += pa;
                    r += ((p >> 16) & 0xFF) * pa / 255;
                    g += ((p >> 8) & 0xFF) * pa / 255;
                    b += (p & 0xFF) * pa / 255;
                    ++n;
                }
            out[static_cast<size_t>(y) * size + x] = ((a / n) << 24) | ((r / n) << 16) | ((g / n) << 8) | (b / n);
        }
    }
    return out;
}

IconObject NearestScaledIcon(const IconObject& icon, int size)
{
    IconObject out;
    if (icon.width <= 0 || icon.height <= 0 || size <= 0)
        return out;
    out.width = out.height = size;
    out.resourceId = icon.resourceId;
    out.pixels.resize(static_cast<size_t>(size) * size);
    for (int y = 0; y < size; ++y) {
        const int sy = (2 * y + 1) * icon.height / (2 * size);
        for (int x = 0; x < size; ++x) {
            const int sx = (2 * x + 1) * icon.width / (2 * size);
            out.pixels[static_cast<size_t>(y) * size + x] = icon.pixels[static_cast<size_t>(sy) * icon.width + sx];
        }
    }
    return out;
}

std::vector<std::uint8_t> ArgbBytes(const IconObject& icon, int size)
{
    std::vector<std::uint8_t> out;
    for (std::uint32_t p : ScaleIcon(icon, size)) {
        const unsigned a = p >> 24;
        auto straight = [&](int shift) {
            const unsigned c = (p >> shift) & 0xFF;
            return static_cast<std::uint8_t>(a == 0 ? 0 : std::min(255u, (c * 255 + a / 2) / a));
        };
        out.push_back(static_cast<std::uint8_t>(a));
        out.push_back(straight(16));
        out.push_back(straight(8));
        out.push_back(straight(0));
    }
    return out;
}

}  // namespace gui

using namespace gui;

HICON LoadIconA(HINSTANCE instance, LPCSTR name)
{
    if (name == nullptr || !IS_INTRESOURCE(name))
        return nullptr;
    WORD id = static_cast<WORD>(reinterpret_cast<UINT_PTR>(name));
    if (instance == nullptr) {
        if (id < 32512 || id > 32516)
            return nullptr;
        return SharedIcon(id);
    }
    int count = 0;
    const IconResource* icons = ProgramIcons(&count);
    for (int i = 0; i < count; ++i) {
        if (icons[i].id != id)
            continue;
        auto icon = std::make_shared<IconObject>();
        if (!ParseXpm(icons[i].xpm, icon.get()))
            return nullptr;
        icon->resourceId = id;
        return HandleFromKey<HICON>(IconTable().Add(std::move(icon)));
    }
    return nullptr;
}

HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name)
{
    if (instance != nullptr || name == nullptr || !IS_INTRESOURCE(name))
        return nullptr;
    WORD id = static_cast<WORD>(reinterpret_cast<UINT_PTR>(name));
    if (id < 32512 || id > 32514)
        return nullptr;
    return SharedIcon(static_cast<WORD>(id + 0x100));  // kept apart from the icons
}

BOOL DestroyIcon(HICON icon)
{
    auto object = FindIcon(icon);
    if (!object)
        return FALSE;
    if (!object->shared)
        IconTable().Remove(HandleKey(icon));
    return TRUE;
}

BOOL DestroyCursor(HCURSOR cursor)
{
    return DestroyIcon(cursor);
}

}  // namespace win32
