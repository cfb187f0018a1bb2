// Writes pictures to PNG files with libpng: a test image as 8-bit RGB, an icon
// as 8-bit RGBA with its transparency.
#include <png.h>

#include <cstdio>
#include <vector>

#include "platform/gui/HeadlessDriver.h"
#include "platform/gui/Icons.h"

namespace win32 {

namespace {

// No C++ object with a destructor lives in this frame: libpng leaves it by longjmp.
bool WriteRows(std::FILE* file, int width, int height, int colourType, png_bytepp rows)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, colourType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// pixels are 0xAARRGGBB; with alpha false the alpha byte is not written.
bool WritePixels(const std::vector<std::uint32_t>& pixels, int width, int height, bool alpha, const char* path)
{
    const int channels = alpha ? 4 : 3;
    std::vector<png_byte> data(static_cast<size_t>(width) * height * channels);
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        png_bytep row = data.data() + static_cast<size_t>(y) * width * channels;
        rows[static_cast<size_t>(y)] = row;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = pixels[static_cast<size_t>(y) * width + x];
            png_bytep out = row + x * channels;
            out[0] = static_cast<png_byte>(p >> 16);
            out[1] = static_cast<png_byte>(p >> 8);
            out[2] = static_cast<png_byte>(p);
            if (alpha)
                out[3] = static_cast<png_byte>(p >> 24);
        }
    }
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr)
        return false;
    bool ok = WriteRows(file, width, height, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, rows.data());
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

}  // namespace

namespace test {

bool WritePng(const Image& image, const char* path)
{
    if (image.Empty() || path == nullptr || image.pixels.size() != static_cast<size_t>(image.width) * image.height)
        return false;
    return WritePixels(image.pixels, image.width, image.height, false, path);
}

}  // namespace test

namespace gui {

bool WriteIconPng(const IconObject& icon, const char* path)
{
    if (icon.width <= 0 || icon.height <= 0 || path == nullptr ||
        icon.pixels.size() != static_cast<size_t>(icon.width) * icon.height)
        return false;
    return WritePixels(icon.pixels, icon.width, icon.height, true, path);
}

}  // namespace gui

}  // namespace win32
