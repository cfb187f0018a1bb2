// Per-thread queues: posting, waking, and the order in which a thread's
// messages come out (posted, quit, then made-up WM_PAINT and WM_TIMER).
#include "platform/gui/MessageQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/gui/Backend.h"
#include "platform/gui/WindowState.h"
#include "platform/kernel/ThreadReuse.h"

namespace win32::gui {

ThreadQueue::ThreadQueue() : thread_(std::this_thread::get_id())
{
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ThreadQueue::~ThreadQueue()
{
    if (wakeFd_ >= 0)
        close(wakeFd_);
}

bool ThreadQueue::Post(QueuedMessage message, bool front)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!alive)
            return false;
        if (front)
            posted.push_front(std::move(message));
        else
            posted.push_back(std::move(message));
    }
    Wake();
    return true;
}

void ThreadQueue::Wake()
{
    if (wakeFd_ < 0)
        return;
    std::uint64_t one = 1;
    ssize_t n = write(wakeFd_, &one, sizeof one);
    (void)n;  // a full counter still leaves the descriptor readable
}

void ThreadQueue::RequestQuitFromSignal()
{
    signalQuit.store(true);
    Wake();
}

void ThreadQueue::RequestSettingsFromSignal()
{
    signalSettings.store(true);
    Wake();
}

void ThreadQueue::Wait(long long timeoutMs)
{
    constexpr int Room = 16;
    pollfd fds[Room];
    int count = 0;
    fds[count++] = {wakeFd_, POLLIN, 0};
    count += TheBackend().PollDescriptors(fds + count, Room - count);
    long long backend = TheBackend().PumpDeadlineMs();
    if (backend >= 0 && (timeoutMs < 0 || backend < timeoutMs))
        timeoutMs = backend;
    int timeout = timeoutMs < 0 ? -1 : (timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(timeoutMs));
    int r = poll(fds, static_cast<nfds_t>(count), timeout);
    if (r > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t value;
        ssize_t n = read(wakeFd_, &value, sizeof value);
        (void)n;
    }
}

namespace {

// Ends with the thread: its windows go away without messages (their
// procedures may belong to objects that are already gone).
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder()
    {
        if (queue)
            ReleaseThreadWindows(*queue);
    }
};
thread_local QueueHolder currentQueue;
// Whether this thread has touched currentQueue. The first touch registers
// the holder's destructor, which allocates, and glibc ends the process when
// that fails; so a thread without a queue (every session thread) never
// touches it, not even to clear it after its routine.
constinit thread_local bool hasQueue = false;

bool InRange(UINT message, UINT lo, UINT hi)
{
    if (message == WM_QUIT)
        return true;
    if (lo == 0 && hi == 0)
        return true;
    return message >= lo && message <= hi;
}

bool MatchesWindow(HWND hwnd, HWND filter)
{
    if (filter == nullptr)
        return true;
    if (filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)))
        return hwnd == nullptr;
    return hwnd == filter;
}

void Stamp(ThreadQueue& queue, MSG* m)
{
    m->time = MessageTime();
    m->pt = TheBackend().CursorPos();
    queue.lastMessageTime = m->time;
}

}  // namespace

namespace {

// A thread that goes on to run another routine starts that one without a
// queue or windows, as a new thread would.
void ResetThreadQueue()
{
    if (!hasQueue || !currentQueue.queue)
        return;
    ReleaseThreadWindows(*currentQueue.queue);
    currentQueue.queue.reset();
}

}  // namespace

std::shared_ptr<ThreadQueue> CurrentQueue()
{
    hasQueue = true;
    if (!currentQueue.queue) {
        static const bool registered = (kernel::ResetAfterEachThreadUse(ResetThreadQueue), true);
        (void)registered;
        currentQueue.queue = std::make_shared<ThreadQueue>();
    }
    return currentQueue.queue;
}

long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

DWORD MessageTime()
{
    return static_cast<DWORD>(NowMs());
}

namespace {

// The settings request of a signal, as a message to every top-level window of
// the queue; it waits while the queue has none yet.
void PostSettingChange(ThreadQueue& queue)
{
    if (!queue.signalSettings.load())
        return;
    std::vector<HWND> windows;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        for (const auto& w : queue.windows)
            if (w->parent == nullptr && !w->destroying)
                windows.push_back(w->hwnd);
    }
    if (windows.empty() || !queue.signalSettings.exchange(false))
        return;
    for (HWND hwnd : windows)
        PostMessageA(hwnd, WM_SETTINGCHANGE, 0, 0);
}

}  // namespace

bool RetrieveMessage(ThreadQueue& queue, MSG* out, HWND filter, UINT lo, UINT hi, bool remove)
{
    TheBackend().Pump();
    PostSettingChange(queue);
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.signalQuit.exchange(false)) {
            queue.quitPosted = true;
            queue.quitCode = 0;
        }
        for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
            if (!MatchesWindow(it->msg.hwnd, filter) || !InRange(it->msg.message, lo, hi))
                continue;
            *out = it->msg;
            if (remove) {
                if (out->message == WM_KEYDOWN || out->message == WM_SYSKEYDOWN) {
                    queue.lastKey = *out;
                    queue.lastKeyText = std::move(it->keyText);
                }
                queue.posted.erase(it);
            }
            queue.lastMessageTime = out->time;
            return true;
        }
        if (queue.quitPosted) {
            *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, 0, {0, 0}};
            if (remove)
                queue.quitPosted = false;
            Stamp(queue, out);
            return true;
        }
    }

    const long long now = NowMs();
    HWND paintWindow = nullptr;
    long long paintSince = 0;
    if (InRange(WM_PAINT, lo, hi)) {
        std::lock_guard<std::mutex> lock(User().mutex);
        for (const auto& w : queue.windows) {
            if (w->invalid && w->visible && !w->minimized && !w->destroying && MatchesWindow(w->hwnd, filter)) {
                paintWindow = w->hwnd;
                paintSince = w->invalidSince;
                break;
            }
        }
    }
    if (InRange(WM_TIMER, lo, hi)) {
        std::lock_guard<std::mutex> lock(queue.mutex);
        Timer* due = nullptr;
        for (auto& t : queue.timers) {
            if (t.due <= now && MatchesWindow(t.hwnd, filter) && (due == nullptr || t.due < due->due))
                due = &t;
        }
        // The paint goes first unless the timer has been waiting longer, so that
        // a flood of invalidations cannot starve the timers (or the reverse).
        if (due != nullptr && (paintWindow == nullptr || due->due < paintSince)) {
            *out = MSG{due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc), 0, {0, 0}};
            if (remove) {
                long long next = due->due + due->period;
                due->due = next > now ? next : now + due->period;
            }
            Stamp(queue, out);
            return true;
        }
    }
    if (paintWindow != nullptr) {
        *out = MSG{paintWindow, WM_PAINT, 0, 0, 0, {0, 0}};
        Stamp(queue, out);
        return true;
    }
    return false;
}

long long TimeToNextTimer(ThreadQueue& queue)
{
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.timers.empty())
        return -1;
    long long first = queue.timers.front().due;
    for (const auto& t : queue.timers)
        first = t.due < first ? t.due : first;
    long long left = first - NowMs();
    return left < 0 ? 0 : left;
}

bool DispatchNextOrWait(ThreadQueue& queue, long long deadlineMs)
{
    MSG m;
    if (RetrieveMessage(queue, &m, nullptr, 0, 0, true)) {
        if (m.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(m.wParam));
            return false;
        }
        TranslateMessage(&m);
        DispatchMessageA(&m);
        return true;
    }
    long long timeout = TimeToNextTimer(queue);
    if (deadlineMs >= 0) {
        long long left = deadlineMs - NowMs();
        if (left < 0)
            left = 0;
        if (timeout < 0 || left < timeout)
            timeout = left;
    }
    queue.Wait(timeout);
    return true;
}

bool ModalLoop::Run(const std::function<bool()>& done, long long deadlineMs)
{
    while (!done()) {
        if (deadlineMs >= 0 && NowMs() >= deadlineMs)
            return true;
        if (!DispatchNextOrWait(*queue_, deadlineMs))
            return false;
    }
    return true;
}

bool PostLayerTask(ThreadQueue& queue, std::function<void()> task)
{
    QueuedMessage m;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (!queue.alive)
            return false;
        const unsigned long long token = queue.nextTask++;
        queue.tasks.emplace_back(token, std::move(task));
        m.msg = MSG{nullptr, LayerTaskMessage, static_cast<WPARAM>(token), 0, MessageTime(), {0, 0}};
    }
    return queue.Post(std::move(m));
}

void RunLayerTask(ThreadQueue& queue, WPARAM token)
{
    std::function<void()> task;
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        auto it = std::find_if(queue.tasks.begin(), queue.tasks.end(),
                               [&](const auto& t) { return t.first == static_cast<unsigned long long>(token); });
        if (it == queue.tasks.end())
            return;
        task = std::move(it->second);
        queue.tasks.erase(it);
    }
    task();
}

void ReleaseThreadWindows(ThreadQueue& queue)
{
    std::vector<std::shared_ptr<WindowObject>> gone;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        gone.swap(queue.windows);
        for (const auto& w : gone) {
            User().windows.erase(reinterpret_cast<std::uintptr_t>(w->hwnd));
            w->destroying = true;
            if (User().foreground == w->hwnd)
                User().foreground = nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        queue.alive = false;
        queue.posted.clear();
        queue.timers.clear();
        queue.tasks.clear();
    }
    for (const auto& w : gone)
        TheBackend().WindowDestroyed(w->hwnd);
}

}  // namespace win32::gui
