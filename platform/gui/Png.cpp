// Writes a test image to a PNG file (8-bit RGB) with libpng.
#include <png.h>

#include <cstdio>
#include <vector>

#include "platform/gui/HeadlessDriver.h"

namespace win32::test {

namespace {

// No C++ object with a destructor lives in this frame: libpng leaves it by longjmp.
bool WriteRows(std::FILE* file, int width, int height, png_bytepp rows)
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
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool WritePng(const Image& image, const char* path)
{
    if (image.Empty() || path == nullptr || image.pixels.size() != static_cast<size_t>(image.width) * image.height)
        return false;
    std::vector<png_byte> data(static_cast<size_t>(image.width) * image.height * 3);
    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        png_bytep row = data.data() + static_cast<size_t>(y) * image.width * 3;
        rows[static_cast<size_t>(y)] = row;
        for (int x = 0; x < image.width; ++x) {
            DWORD p = image.At(x, y);
            row[x * 3] = static_cast<png_byte>(p >> 16);
            row[x * 3 + 1] = static_cast<png_byte>(p >> 8);
            row[x * 3 + 2] = static_cast<png_byte>(p);
        }
    }
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr)
        return false;
    bool ok = WriteRows(file, image.width, image.height, rows.data());
    ok = std::fclose(file) == 0 && ok;
    return ok;
}

}  // namespace win32::test
