// select over WinSock's fd_set: one poll entry per set member, so descriptor numbers
// have no limit. A member closed by another thread during the wait ends it with WSAEINTR.
// Bytes in a socket's read-ahead buffer make it readable at once.
#include "platform/sockets/Internal.h"
#include "platform/sockets/SocketTable.h"

#include <atomic>
#include <chrono>
#include <climits>

namespace win32 {

using sockets::Acquire;
using sockets::ErrorFromErrno;
using sockets::Fail;
using sockets::SocketRef;

namespace {

int MillisecondsOf(const timeval* timeout)
{
    if (timeout == nullptr) {
        return -1;
    }
    long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waking a thread blocked in poll costs tens of microseconds where a virtual CPU has to
// be woken, more than a loopback peer (a browser's next request on a kept connection,
// a local origin's answer) takes to answer. A wait first looks for that long without
// sleeping; only one thread at a time does, so busy CPUs stay with the work.
constexpr auto SpinWindow = std::chrono::microseconds(100);
std::atomic_flag spinning;

// poll's count when a member became ready within the window; 0 when none did, poll
// failed (the blocking poll then reports it) or another thread was spinning.
int SpinPoll(::pollfd* polls, u_int n)
{
    if (spinning.test_and_set(std::memory_order_acquire)) {
        return 0;
    }
    const auto end = std::chrono::steady_clock::now() + SpinWindow;
    int ready = 0;
    do {
        ready = ::poll(polls, n, 0);
    } while (ready == 0 && std::chrono::steady_clock::now() < end);
    spinning.clear(std::memory_order_release);
    return ready > 0 ? ready : 0;
}

}  // namespace

int select(int, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const timeval* timeout)
{
    fd_set* sets[3] = {readSet, writeSet, exceptSet};
    constexpr short Events[3] = {POLLIN, POLLOUT, POLLPRI};
    u_int total = 0;
    for (fd_set* set : sets) {
        if (set != nullptr) {
            if (set->fd_count > ws::fdSetSize) {
                return Fail(WSAEINVAL);
            }
            total += set->fd_count;
        }
    }
    if (total == 0) {
        return Fail(WSAEINVAL);
    }
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) {
        return Fail(WSAEINVAL);
    }
    // One poll entry per set member, in set order; the references keep every descriptor
    // alive until poll has returned.
    SocketRef refs[3 * ws::fdSetSize];
    ::pollfd polls[3 * ws::fdSetSize];
    u_int n = 0;
    u_int buffered = 0;
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) {
            continue;
        }
        for (u_int i = 0; i < sets[k]->fd_count; ++i, ++n) {
            refs[n] = Acquire(sets[k]->fd_array[i]);
            if (!refs[n]) {
                return Fail(WSAENOTSOCK);
            }
            polls[n] = {refs[n].Fd(), Events[k], 0};
            buffered += k == 0 && refs[n].State().input.HasBytes() ? 1 : 0;
        }
    }
    // Every member readable from its own buffer: nothing to ask the kernel.
    if (buffered == n) {
        for (u_int i = 0; i < n; ++i) {
            if (refs[i].Closing()) {
                return Fail(WSAEINTR);
            }
        }
        return static_cast<int>(n);
    }
    // Still poll, without waiting, so every other member's state is reported too.
    int ms = buffered != 0 ? 0 : MillisecondsOf(timeout);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    int ready = ms != 0 ? SpinPoll(polls, n) : 0;
    if (ready == 0) {
        while ((ready = ::poll(polls, n, ms)) < 0) {
            if (errno != EINTR) {
                return Fail(ErrorFromErrno(errno));
            }
            if (ms > 0) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            }
        }
    }
    // A member closed by another thread during the wait ends the wait with an error, as
    // for the other blocking calls.
    for (u_int i = 0; i < n; ++i) {
        if (refs[i].Closing()) {
            return Fail(WSAEINTR);
        }
    }
    // Any event on an entry (data, end of stream, reset, error) makes that member ready in
    // its own set.
    int count = 0;
    n = 0;
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) {
            continue;
        }
        u_int kept = 0;
        for (u_int i = 0; i < sets[k]->fd_count; ++i, ++n) {
            if (polls[n].revents != 0 || (k == 0 && refs[n].State().input.HasBytes())) {
                sets[k]->fd_array[kept++] = sets[k]->fd_array[i];
            }
        }
        sets[k]->fd_count = kept;
        count += static_cast<int>(kept);
    }
    return count;
}

}  // namespace win32
