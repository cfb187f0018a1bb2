// The per-thread message queue. Each thread that touches windows or messages
// gets one on first use; other threads post into it and wake it through its
// eventfd. A waiting thread polls that descriptor together with the display
// backend's descriptor, so posted messages and display events wake it alike.
//
// Locking: UserState's mutex (windows) is always taken before a queue's mutex,
// never the other way round, and neither is held while a window procedure runs.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/User.h"

namespace win32::gui {

struct WindowObject;

struct QueuedMessage {
    MSG msg{};
    std::string keyText;  // what a WM_KEYDOWN types, for TranslateMessage
};

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT period = 0;
    TIMERPROC proc = nullptr;
    long long due = 0;
};

class ThreadQueue {
public:
    ThreadQueue();
    ~ThreadQueue();
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    // Any thread. False when the queue's thread has ended.
    bool Post(QueuedMessage message, bool front = false);
    // Any thread, also from a signal handler.
    void Wake();
    // From a signal handler: behaves as PostQuitMessage(0) on this queue.
    void RequestQuitFromSignal();
    // From a signal handler: WM_SETTINGCHANGE for each of the queue's
    // top-level windows (as soon as it has one).
    void RequestSettingsFromSignal();
    // The owner thread: poll the wake descriptor and the display until something
    // arrives or timeoutMs passes (-1 waits without limit).
    void Wait(long long timeoutMs);
    bool IsCurrentThread() const { return thread_ == std::this_thread::get_id(); }

    std::mutex mutex;  // guards the fields below
    std::deque<QueuedMessage> posted;
    bool quitPosted = false;
    int quitCode = 0;
    std::vector<Timer> timers;
    std::deque<std::pair<unsigned long long, std::function<void()>>> tasks;  // PostLayerTask's
    unsigned long long nextTask = 1;
    bool alive = true;
    std::atomic<bool> signalQuit{false};
    std::atomic<bool> signalSettings{false};

    // Guarded by UserState's mutex: the thread's windows in creation order.
    std::vector<std::shared_ptr<WindowObject>> windows;

    // Touched by the owner thread only.
    MSG lastKey{};
    std::string lastKeyText;
    DWORD lastMessageTime = 0;

private:
    int wakeFd_ = -1;
    std::thread::id thread_;
};

// The calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> CurrentQueue();
// A monotonic millisecond clock.
long long NowMs();
DWORD MessageTime();

// Looks for the next message matching the filter without waiting: posted
// messages, then the quit message, then WM_PAINT or WM_TIMER (whichever has been
// waiting longer). Returns false when there is none.
bool RetrieveMessage(ThreadQueue& queue, MSG* out, HWND filter, UINT filterMin, UINT filterMax, bool remove);
// Milliseconds until the next timer of the queue is due; -1 without timers.
long long TimeToNextTimer(ThreadQueue& queue);
// The owner thread: waits for the next message and dispatches it (or, with
// nothing before deadlineMs, returns true). False when WM_QUIT came; it is put
// back so the outer loop sees it too. Used by the modal loops of menus and boxes.
bool DispatchNextOrWait(ThreadQueue& queue, long long deadlineMs);

// Work of the layer that must run where the thread dispatches its messages and
// not inside a backend's event handling (it may call window procedures, which
// may run modal loops): posted as a message without a window, run by
// DispatchMessage. False when the queue's thread has ended.
constexpr UINT LayerTaskMessage = 0x03FE;  // below WM_USER, a number no program sends
bool PostLayerTask(ThreadQueue& queue, std::function<void()> task);
// DispatchMessage's side, on the queue's thread.
void RunLayerTask(ThreadQueue& queue, WPARAM token);

// Ends the thread's windows silently when the thread ends.
void ReleaseThreadWindows(ThreadQueue& queue);

}  // namespace win32::gui
