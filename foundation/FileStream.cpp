// The file-descriptor stream, over the layer's C runtime file calls.
#include "foundation/FileStream.h"

#include <memory>
#include <new>

#include "platform/Win32.h"

FileStream::FileStream() = default;

FileStream::~FileStream()
{
    Close();
}

int FileStream::Open(const char* path, int flags, int permission)
{
    Close();
    descriptor = win32::_open(path, flags, permission);
    if (descriptor < 0) {
        descriptor = -1;
        return -1;
    }
    RefreshLength();
    return descriptor;
}

int FileStream::OpenOrCreate(const char* path, int flags, int permission)
{
    if (Open(path, flags, permission) >= 0) {
        return descriptor;
    }
    return Open(path, flags | win32::_O_CREAT, permission);
}

int FileStream::Close()
{
    if (descriptor < 0) {
        return 0;
    }
    int result = win32::_close(descriptor);
    descriptor = -1;
    return result;
}

int FileStream::RefreshLength()
{
    if (descriptor < 0) {
        return 0;
    }
    long size = win32::_filelength(descriptor);
    if (size >= 0) {
        length = static_cast<int>(size);
    }
    return length;
}

int FileStream::RawWrite(const void* bytes, int count)
{
    if (descriptor < 0 || count < 0) {
        return -1;
    }
    if (win32::_lseek(descriptor, OutputStream::position, win32::FILE_ORIGIN_SET) != OutputStream::position) {
        return -1;
    }
    return win32::_write(descriptor, bytes, static_cast<unsigned>(count));
}

int FileStream::RawRead(void* bytes, int count)
{
    if (descriptor < 0 || count < 0) {
        return -1;
    }
    if (win32::_lseek(descriptor, InputStream::position, win32::FILE_ORIGIN_SET) != InputStream::position) {
        return -1;
    }
    return win32::_read(descriptor, bytes, static_cast<unsigned>(count));
}

int FileStream::ChangeSize(int n)
{
    lastResizeResult = descriptor < 0 || n < 0 ? -1 : win32::_chsize(descriptor, n);
    if (lastResizeResult == 0) {
        length = n;
    }
    return lastResizeResult;
}

int FileStream::Clear()
{
    return ChangeSize(0);
}

int FileStream::Grow(int n)
{
    return ChangeSize(n);
}

int FileStream::Shrink(int n)
{
    return ChangeSize(n);
}

int FileStream::Resize(int n)
{
    return ChangeSize(n);
}

int FileStream::Length()
{
    RefreshLength();
    return length;
}

// The block is written only when the whole content could be read from the
// file, so a failing file never yields a block of undefined bytes.
int FileStream::WriteTo(ByteWriter& writer)
{
    int n = Length();
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[static_cast<std::size_t>(n) + 1]);
    if (block == nullptr || descriptor < 0) {
        return 0;
    }
    int got = 0;
    if (win32::_lseek(descriptor, 0, win32::FILE_ORIGIN_SET) != 0) {
        return 0;
    }
    while (got < n) {
        int k = win32::_read(descriptor, block.get() + got, static_cast<unsigned>(n - got));
        if (k <= 0) {
            return 0;
        }
        got += k;
    }
    writer.WriteInt32(n);
    return writer.Write(block.get(), n) == n ? 1 : 0;
}
