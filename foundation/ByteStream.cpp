// Positions, the two interfaces, the integer codec and the generic stream
// algorithms that MemoryStream and FileStream share.
#include "foundation/ByteStream.h"

#include <climits>

#include "foundation/MemoryStream.h"
#include "foundation/PtrArray.h"
#include "foundation/Scrambler.h"

int StreamPosition::Advance(int n)
{
    long long target = static_cast<long long>(position) + n;
    if (target >= INT_MIN && target <= INT_MAX && Validate(static_cast<int>(target)) == 1) {
        position = static_cast<int>(target);
    }
    return position;
}

int StreamPosition::Seek(int p)
{
    if (Validate(p) == 1) {
        position = p;
    }
    return position;
}

int StreamPosition::Reset()
{
    position = 0;
    return 0;
}

int ByteWriter::Reset()
{
    return 0;
}

ByteWriter& ByteWriter::WriteInt32(int v)
{
    unsigned u = static_cast<unsigned>(v);
    const unsigned char bytes[4] = {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
                                    static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
    Write(bytes, 4);
    return *this;
}

int ByteReader::Reset()
{
    return 0;
}

ByteReader& ByteReader::ReadInt32(int& v)
{
    if (Read(&v, 4) == 4) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&v);
        unsigned u = (static_cast<unsigned>(bytes[0]) << 24) | (static_cast<unsigned>(bytes[1]) << 16) |
            (static_cast<unsigned>(bytes[2]) << 8) | static_cast<unsigned>(bytes[3]);
        v = static_cast<int>(u);
    }
    return *this;
}

int OutputStream::Reset()
{
    StreamPosition::Reset();
    ByteWriter::Reset();
    return 0;
}

int InputStream::Reset()
{
    StreamPosition::Reset();
    ByteReader::Reset();
    return 0;
}

int ByteStream::Validate(int p)
{
    return p >= 0 && p <= Length() ? 1 : 0;
}

int ByteStream::Reset()
{
    OutputStream::Reset();
    InputStream::Reset();
    length = 0;
    return 0;
}

int ByteStream::WriteAt(const void* bytes, int count, int p)
{
    if (OutputStream::Seek(p) != p) {
        return 0;
    }
    return Write(bytes, count);
}

int ByteStream::ReadAt(void* bytes, int count, int p)
{
    if (InputStream::Seek(p) != p) {
        return 0;
    }
    return Read(bytes, count);
}

int ByteStream::SetLength(int n)
{
    return n > length ? Grow(n) : Shrink(n);
}

int ByteStream::Length()
{
    return length;
}

int ByteStream::Write(const void* bytes, int count)
{
    if (count < 0 || static_cast<long long>(OutputStream::position) + count > INT_MAX) {
        return 0;
    }
    int end = OutputStream::position + count;
    if (end > length) {
        SetLength(end);
    }
    int k = RawWrite(bytes, count);
    if (k > 0) {
        OutputStream::Advance(k);
    }
    return k;
}

int ByteStream::Read(void* bytes, int count)
{
    if (InputStream::position >= length) {
        return 0;
    }
    int k = RawRead(bytes, count);
    if (k > 0) {
        InputStream::Advance(k);
    }
    return k;
}

// Chunked so that a file is never read whole; the keystream is seeded once,
// so the result equals scrambling the whole content in one call.
int ByteStream::Scramble(unsigned seed)
{
    constexpr int chunkSize = 512;
    unsigned char chunk[chunkSize];
    int n = Length();
    OutputStream::Seek(0);
    InputStream::Seek(0);
    int first = 1;
    while (n > 0) {
        int k = n < chunkSize ? n : chunkSize;
        if (Read(chunk, k) != k) {
            return 0;
        }
        ScrambleBytes(seed, chunk, k, first);
        if (Write(chunk, k) != k) {
            return 0;
        }
        n -= k;
        first = 0;
    }
    return 1;
}

void ByteStream::Fill(unsigned char byte)
{
    int remembered = OutputStream::position;
    OutputStream::Seek(0);
    for (int i = 0; i < length; ++i) {
        Write(&byte, 1);
    }
    OutputStream::Seek(remembered);
}

int ByteStream::TypeTag() const
{
    return 65;
}

int ByteStream::ReadFrom(ByteReader& reader)
{
    constexpr int chunkSize = 1024;
    int n = -1;
    reader.ReadInt32(n);
    if (n < 0) {
        return 0;
    }
    PtrArray chunks(5);
    int total = 0;
    while (total < n) {
        int size = n - total < chunkSize ? n - total : chunkSize;
        auto* chunk = new MemoryStream();
        chunk->SetLength(size);
        chunks.Add(chunk);
        if (chunk->length != size || reader.Read(chunk->buffer, size) != size) {
            return 0;  // the chunks go with the array; the stream is untouched
        }
        total += size;
    }
    Clear();
    SetLength(n);
    for (int i = 0; i < chunks.count; ++i) {
        auto* chunk = static_cast<MemoryStream*>(chunks.items[i]);
        if (Write(chunk->buffer, chunk->length) != chunk->length) {
            return 0;
        }
    }
    return 1;
}
