#include "proxy/DelayLine.h"

#include <algorithm>

#include "foundation/ScopedLock.h"
#include "net/TcpSocket.h"
#include "proxy/ProxyHost.h"
#include "proxy/RecvThrottle.h"

namespace {

// Signed distance from now to a tick count, so that the counter may wrap.
int MsUntil(win32::DWORD when)
{
    return static_cast<int>(when - win32::GetTickCount());
}

}  // namespace

DelayLine::DelayLine(TcpSocket* socket, win32::DWORD delayMs, win32::DWORD upAt)
    : destination(socket),
      delay(delayMs),
      up(upAt),
      wake(win32::FALSE, win32::FALSE),
      moved(win32::FALSE, win32::FALSE),
      stopped(win32::TRUE, win32::FALSE)
{
    // Without its thread the line carries nothing: hand-overs fail.
    if (Start(0) == nullptr) {
        ended = 1;
    }
}

DelayLine::~DelayLine()
{
    Stop();
    Wait(win32::INFINITE);
}

void DelayLine::Stop()
{
    {
        ScopedLock guard(this);
        ended = 1;
    }
    win32::SetEvent(stopped.handle);
}

int DelayLine::Capacity()
{
    const long long rate = GetProxyHost()->GetThrottle().GetRate();
    if (rate == 0) {
        return FullPowerCapacity;
    }
    return static_cast<int>(std::clamp<long long>(rate * 2 * delay / 1000, MinCapacity, FullPowerCapacity));
}

int DelayLine::Send(const char* bytes, int length, win32::DWORD arrivedAt)
{
    return Queue(bytes, length, arrivedAt, false);
}

int DelayLine::ShutdownSend()
{
    return Queue(nullptr, 0, 0, true);
}

int DelayLine::Queue(const char* bytes, int length, win32::DWORD arrivedAt, bool shutdown)
{
    const int capacity = Capacity();
    for (;;) {
        {
            ScopedLock guard(this);
            if (ended != 0) {
                return 0;
            }
            if (queue.empty() || queued + length <= capacity) {
                const win32::DWORD now = win32::GetTickCount();
                win32::DWORD from = arrivedAt != 0 && static_cast<int>(now - arrivedAt) > 0 ? arrivedAt : now;
                if (static_cast<int>(up - from) > 0) {
                    from = up;
                }
                // A tick count runs up to a millisecond behind the time: the
                // extra one keeps bytes from leaving early. Bytes stamped
                // earlier than the last ones still leave after them.
                win32::DWORD due = from + delay + 1;
                if (!queue.empty() && static_cast<int>(queue.back().due - due) > 0) {
                    due = queue.back().due;
                }
                queue.push_back(Chunk{due, std::vector<char>(bytes, bytes + length), shutdown});
                queued += length;
                break;
            }
        }
        if (WaitForProgress(win32::INFINITE) == 0) {
            return 0;
        }
    }
    win32::SetEvent(wake.handle);
    return 1;
}

int DelayLine::SendVia(DelayLine* line, TcpSocket& socket, const char* bytes, int length, win32::DWORD arrivedAt)
{
    if (line != nullptr) {
        return line->Send(bytes, length, arrivedAt);
    }
    return socket.SendAll(bytes, length) == length ? 1 : 0;
}

int DelayLine::ShutdownVia(DelayLine* line, TcpSocket& socket)
{
    if (line != nullptr) {
        return line->ShutdownSend();
    }
    return win32::shutdown(socket.Handle(), win32::SD_SEND) == 0 ? 1 : 0;
}

int DelayLine::Drain()
{
    for (;;) {
        {
            ScopedLock guard(this);
            if (ended != 0) {
                return 0;
            }
            if (queue.empty()) {
                return 1;
            }
        }
        if (WaitForProgress(win32::INFINITE) == 0) {
            return 0;
        }
    }
}

int DelayLine::WaitUntilUp()
{
    for (;;) {
        {
            ScopedLock guard(this);
            if (ended != 0) {
                return 0;
            }
        }
        // One millisecond more, as a tick count runs up to one behind.
        const int left = MsUntil(up) + 1;
        if (left <= 0) {
            return 1;
        }
        const win32::HANDLE events[2] = {stopped.handle, GetProxyHost()->GetThrottle().release.handle};
        if (win32::WaitForMultipleObjects(2, events, win32::FALSE, static_cast<win32::DWORD>(left)) !=
            win32::WAIT_TIMEOUT) {
            return 0;
        }
    }
}

int DelayLine::WaitForProgress(win32::DWORD timeoutMs)
{
    const win32::HANDLE events[3] = {moved.handle, stopped.handle, GetProxyHost()->GetThrottle().release.handle};
    const win32::DWORD result = win32::WaitForMultipleObjects(3, events, win32::FALSE, timeoutMs);
    if (result == win32::WAIT_OBJECT_0 || result == win32::WAIT_TIMEOUT) {
        return 1;
    }
    Stop();
    return 0;
}

int DelayLine::Run()
{
    const win32::HANDLE events[3] = {wake.handle, stopped.handle, GetProxyHost()->GetThrottle().release.handle};
    for (;;) {
        Chunk* next = nullptr;
        win32::DWORD wait = win32::INFINITE;
        {
            ScopedLock guard(this);
            if (ended != 0) {
                break;
            }
            if (!queue.empty()) {
                const int left = MsUntil(queue.front().due);
                if (left <= 0) {
                    // Only this thread takes chunks off the front, and the
                    // others only add at the back, which leaves it in place.
                    next = &queue.front();
                } else {
                    wait = static_cast<win32::DWORD>(left);
                }
            }
        }
        if (next != nullptr) {
            const int length = static_cast<int>(next->bytes.size());
            const int sent = next->shutdown ? win32::shutdown(destination->Handle(), win32::SD_SEND) == 0
                                            : destination->SendAll(next->bytes.data(), length) == length;
            {
                ScopedLock guard(this);
                queued -= length;
                queue.pop_front();
                if (sent == 0) {
                    ended = 1;
                }
            }
            win32::SetEvent(moved.handle);
            if (sent == 0) {
                break;
            }
            continue;
        }
        const win32::DWORD result = win32::WaitForMultipleObjects(3, events, win32::FALSE, wait);
        if (result != win32::WAIT_OBJECT_0 && result != win32::WAIT_TIMEOUT) {
            Stop();
            break;
        }
    }
    {
        ScopedLock guard(this);
        queue.clear();
        queued = 0;
    }
    win32::SetEvent(moved.handle);
    return 0;
}
