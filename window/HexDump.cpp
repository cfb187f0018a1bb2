#include "window/HexDump.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

void FormatHexDump(const unsigned char* data, int length, TextString& out, int bytesPerRow, int label)
{
    if (data == nullptr || length <= 0 || bytesPerRow <= 0) {
        out.Clear();
        return;
    }
    const int n = bytesPerRow;
    const std::int64_t rowSize = 4 * static_cast<std::int64_t>(n) + 11;
    const std::int64_t rows = (static_cast<std::int64_t>(length) + n - 1) / n;
    if (rows * rowSize + 1 > INT32_MAX) {
        out.Clear();
        return;
    }
    out.Allocate(static_cast<int>(rows * rowSize + 1));
    char* row = out.data;
    int i = 0;
    while (i < length) {
        std::memset(row, ' ', static_cast<size_t>(4 * n + 10));
        // Unsigned, so that any label fits the ten places of "%04x:%04x ".
        std::uint32_t l = static_cast<std::uint32_t>(label == -1 ? i : label + static_cast<std::int64_t>(i));
        char text[16];
        std::snprintf(text, sizeof(text), "%04x:%04x ", static_cast<unsigned>(l / 65536),
                      static_cast<unsigned>(l % 65536));
        std::memcpy(row, text, 10);
        for (int j = 0; j < n && i < length; ++j, ++i) {
            unsigned char byte = data[i];
            std::snprintf(text, sizeof(text), "%02X", byte);
            row[10 + 3 * j] = text[0];
            row[10 + 3 * j + 1] = text[1];
            row[10 + 3 * n + j] = byte >= 32 && byte <= 126 ? static_cast<char>(byte) : '.';
        }
        row[10 + 4 * n] = '\n';
        row += rowSize;
    }
    *row = '\0';
}
