// The heap-buffer stream: capacity management and the raw copies.
#include "foundation/MemoryStream.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/Scrambler.h"

MemoryStream::MemoryStream() = default;

MemoryStream::MemoryStream(int size, int step) : growthStep(step > 0 ? step : 1)
{
    SetLength(size);
}

MemoryStream::~MemoryStream()
{
    delete[] buffer;
}

int MemoryStream::Write(const void* bytes, int count)
{
    auto from = reinterpret_cast<std::uintptr_t>(bytes);
    auto start = reinterpret_cast<std::uintptr_t>(buffer);
    bool own = buffer != nullptr && from >= start && from <= start + static_cast<std::uintptr_t>(capacity);
    if (!own || count <= 0 || static_cast<long long>(OutputStream::position) + count <= length) {
        return ByteStream::Write(bytes, count);
    }
    std::unique_ptr<unsigned char[]> copy(new (std::nothrow) unsigned char[static_cast<std::size_t>(count)]);
    if (copy == nullptr) {
        return 0;
    }
    std::memcpy(copy.get(), bytes, static_cast<std::size_t>(count));
    return ByteStream::Write(copy.get(), count);
}

int MemoryStream::Reset()
{
    delete[] buffer;
    buffer = nullptr;
    capacity = 0;
    return ByteStream::Reset();
}

int MemoryStream::RawWrite(const void* bytes, int count)
{
    int room = length - OutputStream::position;
    if (count > room) {
        count = room;
    }
    if (count <= 0 || buffer == nullptr) {
        return 0;
    }
    std::memmove(buffer + OutputStream::position, bytes, static_cast<std::size_t>(count));
    return count;
}

int MemoryStream::RawRead(void* bytes, int count)
{
    int left = length - InputStream::position;
    if (count > left) {
        count = left;
    }
    if (count <= 0 || buffer == nullptr) {
        return 0;
    }
    std::memmove(bytes, buffer + InputStream::position, static_cast<std::size_t>(count));
    return count;
}

int MemoryStream::Clear()
{
    return Reset();
}

int MemoryStream::Grow(int n)
{
    if (n <= length) {
        return Shrink(n);
    }
    long long needed = (static_cast<long long>(n) + growthStep - 1) / growthStep * growthStep;
    if (needed > INT_MAX) {
        needed = n;  // the last step does not fit; the exact size still does
    }
    if (needed > capacity && SetCapacity(static_cast<int>(needed)) != needed) {
        return length;
    }
    length = n;
    buffer[n] = 0;
    return n;
}

int MemoryStream::Shrink(int n)
{
    if (n < 0) {
        return length;
    }
    if (n > length) {
        return Grow(n);
    }
    length = n;
    if (buffer != nullptr) {
        buffer[n] = 0;
    }
    return n;
}

int MemoryStream::Resize(int n)
{
    if (n < 0) {
        return length;
    }
    int size = n == 0 ? length : n;
    if (SetCapacity(n) != size) {
        return length;
    }
    length = n;
    buffer[n] = 0;
    return n;
}

int MemoryStream::SetCapacity(int n)
{
    if (n == 0) {
        n = length;
    }
    if (n < 0) {
        return capacity;
    }
    auto* fresh = new (std::nothrow) unsigned char[static_cast<std::size_t>(n) + 1];
    if (fresh == nullptr) {
        return capacity;
    }
    int keep = n < length ? n : length;
    if (buffer != nullptr && keep > 0) {
        std::memcpy(fresh, buffer, static_cast<std::size_t>(keep));
    }
    std::memset(fresh + keep, 0, static_cast<std::size_t>(n - keep) + 1);
    delete[] buffer;
    buffer = fresh;
    capacity = n;
    if (length > n) {
        length = n;  // never leave content beyond the block
    }
    return n;
}

int MemoryStream::Scramble(unsigned seed)
{
    if (buffer != nullptr) {
        ScrambleBytes(seed, buffer, Length(), 1);
    }
    return 1;
}

void MemoryStream::Fill(unsigned char byte)
{
    if (buffer != nullptr && length > 0) {
        std::memset(buffer, byte, static_cast<std::size_t>(length));
    }
}

int MemoryStream::WriteTo(ByteWriter& writer)
{
    int n = Length();
    writer.WriteInt32(n);
    static const unsigned char none = 0;
    return writer.Write(buffer != nullptr ? buffer : &none, n) == n ? 1 : 0;
}
