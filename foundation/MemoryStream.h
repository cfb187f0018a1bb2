// MemoryStream: a byte stream over a growable heap buffer. The proxy uses it
// as a plain growable byte buffer for lines and heads: users may read
// `buffer` and `length` directly; the pointer stays valid until the next
// size change. The capacity grows in whole multiples of growthStep.
#pragma once

#include "foundation/ByteStream.h"

class MemoryStream : public ByteStream {
public:
    // capacity + 1 bytes, or null; the content is length bytes from offset 0,
    // followed by a NUL whenever a size change wrote one.
    unsigned char* buffer = nullptr;
    int capacity = 0;
    int growthStep = 64;

    MemoryStream();
    // Empty with the given step (at least 1), then SetLength(size).
    MemoryStream(int size, int growthStep);
    ~MemoryStream() override;

    // As ByteStream::Write; bytes taken from this stream's own buffer are
    // copied first, because growing may move the buffer.
    int Write(const void* bytes, int count) override;
    // Releases the buffer, then empties the stream.
    int Reset() override;
    // Copy at the write position; at most up to the length.
    int RawWrite(const void* bytes, int count) override;
    // Copy from the read position; at most what lies before the length.
    int RawRead(void* bytes, int count) override;
    int Clear() override;
    // Grow, Shrink and Resize return the new length.
    int Grow(int n) override;
    int Shrink(int n) override;
    int Resize(int n) override;
    // Scrambles the whole buffer at once; the positions stay.
    int Scramble(unsigned seed) override;
    void Fill(unsigned char byte) override;
    // Reallocates to n (0: the length) usable bytes; returns the capacity.
    virtual int SetCapacity(int n);

    // The length, then the content.
    int WriteTo(ByteWriter& writer) override;
};
