#include "app/OutputQueue.h"

#include <cerrno>
#include <deque>

#include "foundation/Event.h"
#include "foundation/Lockable.h"
#include "foundation/ScopedLock.h"

namespace {

// A descriptor left non-blocking by another program is waited for this long between tries.
constexpr win32::DWORD RetryMs = 10;

}  // namespace

struct OutputQueue::State {
    State(int fd, const char* what) : descriptor(fd), name(what) { }

    const int descriptor;
    const std::string name;
    CriticalSectionLock lock;  // guards the fields below
    std::deque<std::string> queued;
    std::size_t bytes = 0;
    std::size_t dropped = 0;
    // Lines were dropped since the writer last finished a write: every line
    // is dropped until it does, so that the count line stands where they were.
    bool dropping = false;
    bool stopping = false;
    bool broken = false;
    Event wake{0, 0};  // auto-reset: something was queued, or stopping
    Event idle{1, 1};  // manual: nothing queued and nothing being written

    std::string DroppedLine()
    {
        std::string line = "zorvan-proxy: " + std::to_string(dropped) +
            (dropped == 1 ? " log line was" : " log lines were") + " dropped: " + name + " did not take them in time\n";
        dropped = 0;
        return line;
    }

    // Lock held; the writer is free, so its last write has finished. The
    // next text to write, empty when there is none.
    std::string TakeBatch()
    {
        dropping = false;
        std::string batch;
        if (queued.empty() && dropped > 0 && !broken) {
            return DroppedLine();
        }
        while (!queued.empty() && (batch.empty() || batch.size() + queued.front().size() <= BatchSize)) {
            bytes -= queued.front().size();
            batch += queued.front();
            queued.pop_front();
        }
        return batch;
    }

    // False when the descriptor failed.
    bool WriteAll(const std::string& batch) const
    {
        std::size_t done = 0;
        while (done < batch.size()) {
            const int n = win32::_write(descriptor, batch.data() + done, static_cast<unsigned>(batch.size() - done));
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                win32::Sleep(RetryMs);
            } else {
                return false;
            }
        }
        return true;
    }

    void Run()
    {
        for (;;) {
            std::string batch;
            {
                ScopedLock guard(lock);
                batch = TakeBatch();
                if (batch.empty()) {
                    win32::SetEvent(idle.handle);
                    if (stopping) {
                        return;
                    }
                }
            }
            if (batch.empty()) {
                win32::WaitForSingleObject(wake.handle, win32::INFINITE);
            } else if (!WriteAll(batch)) {
                ScopedLock guard(lock);
                broken = true;
                queued.clear();
                bytes = 0;
            }
        }
    }

    static unsigned Thread(void* argument)
    {
        const std::unique_ptr<std::shared_ptr<State>> owner(static_cast<std::shared_ptr<State>*>(argument));
        (*owner)->Run();
        return 0;
    }
};

OutputQueue::OutputQueue(int descriptor, const char* name) : state(std::make_shared<State>(descriptor, name))
{
    auto* shared = new std::shared_ptr<State>(state);
    const std::uintptr_t thread = win32::_beginthreadex(nullptr, 0, &State::Thread, shared, 0, nullptr);
    if (thread == 0) {
        delete shared;
        state->broken = true;  // lines are only dropped, never written by their callers
        return;
    }
    win32::CloseHandle(reinterpret_cast<win32::HANDLE>(thread));
}

OutputQueue::~OutputQueue()
{
    {
        ScopedLock guard(state->lock);
        state->stopping = true;
    }
    win32::SetEvent(state->wake.handle);
}

void OutputQueue::Put(const std::string& text)
{
    State& s = *state;
    ScopedLock guard(s.lock);
    if (s.broken) {
        return;
    }
    if (s.dropping || s.bytes + text.size() > Capacity) {
        ++s.dropped;
        // A text too long for any queue says nothing about the reader.
        s.dropping = s.dropping || text.size() <= Capacity;
        return;
    }
    if (s.dropped > 0) {
        std::string line = s.DroppedLine();
        s.bytes += line.size();
        s.queued.push_back(std::move(line));
    }
    s.bytes += text.size();
    s.queued.push_back(text);
    win32::ResetEvent(s.idle.handle);
    win32::SetEvent(s.wake.handle);
}

int OutputQueue::Drain(win32::DWORD timeoutMs)
{
    return win32::WaitForSingleObject(state->idle.handle, timeoutMs) == win32::WAIT_OBJECT_0 ? 1 : 0;
}
