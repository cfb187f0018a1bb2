// Low-level file calls of the C runtime over POSIX descriptors. Text mode
// translates nothing here, so _O_TEXT and _O_BINARY are accepted and
// ignored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/kernel/Crt.h"

namespace win32 {

int _open(const char* path, int flags, int permission)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int native = O_CLOEXEC;
    switch (flags & (_O_WRONLY | _O_RDWR)) {
    case _O_RDONLY:
        native |= O_RDONLY;
        break;
    case _O_WRONLY:
        native |= O_WRONLY;
        break;
    case _O_RDWR:
        native |= O_RDWR;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    if ((flags & _O_APPEND) != 0)
        native |= O_APPEND;
    if ((flags & _O_CREAT) != 0)
        native |= O_CREAT;
    if ((flags & _O_TRUNC) != 0)
        native |= O_TRUNC;
    if ((flags & _O_EXCL) != 0)
        native |= O_EXCL;
    const bool readOnly = (permission & _S_IREAD) != 0 && (permission & _S_IWRITE) == 0;
    const mode_t mode = readOnly ? 0444 : 0666;  // the umask is applied by the system
    int fd;
    do {
        fd = ::open(path, native, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int _close(int descriptor)
{
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(descriptor) != 0 && errno != EINTR)
        return -1;
    return 0;
}

int _read(int descriptor, void* buffer, unsigned count)
{
    if (buffer == nullptr && count != 0) {
        errno = EINVAL;
        return -1;
    }
    const std::size_t wanted = count > INT_MAX ? INT_MAX : count;
    ssize_t n;
    do {
        n = ::read(descriptor, buffer, wanted);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int _write(int descriptor, const void* buffer, unsigned count)
{
    if (buffer == nullptr && count != 0) {
        errno = EINVAL;
        return -1;
    }
    const std::size_t wanted = count > INT_MAX ? INT_MAX : count;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < wanted) {
        const ssize_t n = ::write(descriptor, bytes + done, wanted - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? static_cast<int>(done) : -1;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<int>(done);
}

long _lseek(int descriptor, long offset, int origin)
{
    int whence;
    switch (origin) {
    case FILE_ORIGIN_SET:
        whence = SEEK_SET;
        break;
    case FILE_ORIGIN_CUR:
        whence = SEEK_CUR;
        break;
    case FILE_ORIGIN_END:
        whence = SEEK_END;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    return static_cast<long>(::lseek(descriptor, static_cast<off_t>(offset), whence));
}

long _filelength(int descriptor)
{
    struct stat info { };
    if (::fstat(descriptor, &info) != 0)
        return -1;
    return static_cast<long>(info.st_size);
}

int _chsize(int descriptor, long size)
{
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    int rc;
    do {
        rc = ::ftruncate(descriptor, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EINVAL)
        errno = EACCES;  // descriptor not open for writing
    return rc == 0 ? 0 : -1;
}

int _isatty(int descriptor)
{
    return ::isatty(descriptor) == 1 ? 1 : 0;
}

}  // namespace win32
