// The library's seeded byte scrambler: XOR with a keystream drawn from the
// C runtime's per-thread generator, so applying it twice with the same seed
// and the same chunking restores the data.
#pragma once

void SeedRandom(unsigned seed);
// rand() put through a fixed 32-bit affine step.
int NextRandom();
// Reseeds first when reseed is non-zero, then XORs each of the first length
// bytes with the low byte of one NextRandom().
void ScrambleBytes(unsigned seed, void* buffer, int length, int reseed);
