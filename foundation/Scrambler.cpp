#include "foundation/Scrambler.h"

#include "platform/Win32.h"

namespace {

constexpr unsigned scrambleMultiplier = 0x9E3779B1u;
constexpr unsigned scrambleIncrement = 0x7F4A7C15u;

}  // namespace

void SeedRandom(unsigned seed)
{
    win32::srand(seed);
}

int NextRandom()
{
    unsigned r = static_cast<unsigned>(win32::rand());
    return static_cast<int>(r * scrambleMultiplier + scrambleIncrement);
}

void ScrambleBytes(unsigned seed, void* buffer, int length, int reseed)
{
    if (reseed != 0) {
        SeedRandom(seed);
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (int i = 0; i < length; ++i) {
        bytes[i] ^= static_cast<unsigned char>(NextRandom() & 0xFF);
    }
}
