// The face, colour and cell height of a console line. Every line keeps its
// own copy, so a line is drawn the way it was written whatever the writers
// select afterwards.
#pragma once

#include "foundation/TextString.h"
#include "platform/Win32.h"

class TextFormat {
public:
    TextString face;
    win32::COLORREF colour = 0;
    int height = 18;
};
