// One line of a console: its text (never empty), the height it wraps to at
// the width it was last measured at, its format, and the command that a
// double click puts into the input line. A plain record owned by the
// console's lines array.
#pragma once

#include <cstdint>

#include "foundation/TextString.h"
#include "window/TextFormat.h"

class ConsoleLine {
public:
    std::int32_t id = 0;
    TextString text;
    int height = 0;
    int measuredWidth = -1;  // -1 until first measured
    TextFormat format;
    TextString command;
};
