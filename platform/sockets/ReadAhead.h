// A socket's own small input buffer. Callers above read heads one byte per recv; a short recv
// here takes whatever the kernel holds (up to Capacity) in one call, and the following short
// recvs are served from the buffer. A plain peek of ShortRead to Capacity bytes finding the
// buffer empty fills it the same way. A long recv finding the buffer empty goes straight to the
// kernel, with no lock and no copy. Waits for readability count buffered bytes as readable,
// MSG_PEEK sees them, and the final close drops them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace win32::sockets {

class ReadAhead {
public:
    static constexpr int Capacity = 4096;
    // Reads shorter than this go through the buffer: a copy costs less than a kernel call.
    static constexpr std::size_t ShortRead = 64;

    // Whether bytes wait here; takes no lock.
    bool HasBytes() const { return count_.load(std::memory_order_acquire) > 0; }
    // As ::recv(fd, out, length, flags) for the kernel's flags without MSG_OOB: bytes, 0 at the
    // end of the stream, -1 with errno set.
    ssize_t Recv(int fd, char* out, std::size_t length, int flags);
    // Drops the bytes and the storage. Only when no call is inside the socket any more.
    void Discard();

private:
    ssize_t TakeLocked(char* out, std::size_t length, bool peek);

    std::mutex lock_;
    std::atomic<int> count_{0};  // bytes buffered from begin_; written under lock_
    int begin_ = 0;  // guarded by lock_
    std::unique_ptr<char[]> storage_;  // made on first use, guarded by lock_
};

}  // namespace win32::sockets
