#include "platform/sockets/ReadAhead.h"
#include "platform/sockets/Posix.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace win32::sockets {

ssize_t ReadAhead::TakeLocked(char* out, std::size_t length, bool peek)
{
    int count = count_.load(std::memory_order_relaxed);
    std::size_t n = std::min(length, static_cast<std::size_t>(count));
    std::memcpy(out, storage_.get() + begin_, n);
    if (!peek) {
        begin_ += static_cast<int>(n);
        count_.store(count - static_cast<int>(n), std::memory_order_release);
    }
    return static_cast<ssize_t>(n);
}

ssize_t ReadAhead::Recv(int fd, char* out, std::size_t length, int flags)
{
    bool peek = (flags & MSG_PEEK) != 0;
    // A plain peek at what is about to be read in short reads fills the buffer too, so those
    // reads need no kernel call. A shorter peek only asks whether anything is there: its
    // caller's next long read must not be cut to the buffer's size.
    bool peekFills = flags == MSG_PEEK && length >= ShortRead && length <= static_cast<std::size_t>(Capacity);
    bool direct = length == 0 || (peek ? !peekFills : length >= ShortRead);
    if (direct && !HasBytes()) {
        return ::recv(fd, out, length, flags);
    }
    std::unique_lock<std::mutex> guard(lock_);
    if (count_.load(std::memory_order_relaxed) > 0) {
        return TakeLocked(out, length, peek);
    }
    if (!direct && !storage_) {
        storage_.reset(new (std::nothrow) char[Capacity]);
    }
    if (direct || !storage_) {
        guard.unlock();  // another reader took the bytes meanwhile, or no memory
        return ::recv(fd, out, length, flags);
    }
    // Blocks like the short read would, and returns what the kernel holds. The lock keeps
    // other readers of this socket out meanwhile; closesocket's shutdown ends the wait.
    ssize_t got = ::recv(fd, storage_.get(), Capacity, flags & ~MSG_PEEK);
    if (got <= 0) {
        int error = errno;
        guard.unlock();
        errno = error;
        return got;
    }
    begin_ = 0;
    count_.store(static_cast<int>(got), std::memory_order_relaxed);
    return TakeLocked(out, length, peek);
}

void ReadAhead::Discard()
{
    count_.store(0, std::memory_order_relaxed);
    begin_ = 0;
    storage_.reset();
}

}  // namespace win32::sockets
