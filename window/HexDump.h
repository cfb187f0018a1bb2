// Hex-dump rows of n bytes: "%04x:%04x " label, n "%02X " columns, n
// printable characters (32..126, else '.'), a line feed; 4n + 11 bytes per
// row, blanks where a short last row has no byte, a NUL after the last row.
#pragma once

#include "foundation/TextString.h"

// label -1 labels each row with its offset in data; any other value is added
// to that offset.
void FormatHexDump(const unsigned char* data, int length, TextString& out, int bytesPerRow, int label);
