#include "proxy/ChunkedBody.h"

#include "proxy/HeaderLines.h"

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

void ChunkedBody::Reset()
{
    *this = ChunkedBody();
}

int ChunkedBody::Take(const char* bytes, int length)
{
    int taken = 0;
    while (taken < length && state == Running) {
        if (phase == Data) {
            const int left = length - taken;
            const int run = size < left ? static_cast<int>(size) : left;
            taken += run;
            size -= run;
            if (size == 0) {
                phase = DataReturn;
            }
            continue;
        }
        if (Step(bytes[taken]) == 0) {
            state = Malformed;
            break;
        }
        ++taken;
    }
    return taken;
}

int ChunkedBody::Step(char c)
{
    // Size lines and trailer lines are bounded like head lines, the trailer
    // section like a head.
    if (phase != DataReturn && phase != DataLineFeed && ++lineLength > MaxLineLength + 2) {
        return 0;
    }
    if (phase >= TrailerStart && ++trailerLength > MaxHeadLength) {
        return 0;
    }
    switch (phase) {
    case SizeDigits: {
        const int value = HexValue(c);
        if (value >= 0) {
            if (size > (MaxChunkSize - value) / 16) {
                return 0;
            }
            size = size * 16 + value;
            ++digits;
            return 1;
        }
        if (digits == 0) {
            return 0;
        }
        phase = SizeBlanks;
        [[fallthrough]];
    }
    case SizeBlanks:
        if (IsBlank(c)) {
            return 1;
        }
        if (c == ';') {
            phase = Extension;
            return 1;
        }
        if (c == '\r') {
            phase = SizeLineFeed;
            return 1;
        }
        return 0;
    case Extension:
        if (c == '\r') {
            phase = SizeLineFeed;
            return 1;
        }
        return IsFieldByte(c) ? 1 : 0;
    case SizeLineFeed:
        if (c != '\n') {
            return 0;
        }
        lineLength = 0;
        phase = size == 0 ? TrailerStart : Data;
        return 1;
    case DataReturn:
        if (c != '\r') {
            return 0;
        }
        phase = DataLineFeed;
        return 1;
    case DataLineFeed:
        if (c != '\n') {
            return 0;
        }
        phase = SizeDigits;
        digits = 0;
        size = 0;
        lineLength = 0;
        return 1;
    case TrailerStart:
        if (c == '\r') {
            phase = FinalLineFeed;
            return 1;
        }
        phase = TrailerLine;
        [[fallthrough]];
    case TrailerLine:
        if (c == '\r') {
            phase = TrailerLineFeed;
            return 1;
        }
        return IsFieldByte(c) ? 1 : 0;
    case TrailerLineFeed:
        if (c != '\n') {
            return 0;
        }
        lineLength = 0;
        phase = TrailerStart;
        return 1;
    case FinalLineFeed:
        if (c != '\n') {
            return 0;
        }
        state = Complete;
        return 1;
    case Data:
        break;
    }
    return 0;
}
