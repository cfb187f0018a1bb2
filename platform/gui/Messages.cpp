// Retrieving, translating, dispatching, posting and sending messages; the quit
// message; timers.
#include <algorithm>
#include <atomic>

#include "platform/gui/Backend.h"
#include "platform/gui/WindowState.h"

namespace win32 {

using namespace gui;

namespace {

const HWND ThreadOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

// A filter window must be one of the calling thread's windows.
bool FilterIsValid(HWND filter, ThreadQueue& queue)
{
    if (filter == nullptr || filter == ThreadOnly)
        return true;
    auto w = FindWindowObject(filter);
    return w && w->queue.get() == &queue;
}

// The queue of the thread that owns hwnd, or the caller's own for a null window;
// null when the window is gone.
std::shared_ptr<ThreadQueue> QueueFor(HWND hwnd)
{
    if (hwnd == nullptr)
        return CurrentQueue();
    auto w = FindWindowObject(hwnd);
    return w ? w->queue : nullptr;
}

}  // namespace

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax)
{
    if (msg == nullptr)
        return -1;
    auto queue = CurrentQueue();
    for (;;) {
        if (!FilterIsValid(hwnd, *queue))
            return -1;
        if (RetrieveMessage(*queue, msg, hwnd, filterMin, filterMax, true))
            return msg->message == WM_QUIT ? 0 : 1;
        queue->Wait(TimeToNextTimer(*queue));
    }
}

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg)
{
    if (msg == nullptr)
        return FALSE;
    auto queue = CurrentQueue();
    if (!FilterIsValid(hwnd, *queue))
        return FALSE;
    return RetrieveMessage(*queue, msg, hwnd, filterMin, filterMax, (removeMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL WaitMessage()
{
    auto queue = CurrentQueue();
    MSG m;
    if (!RetrieveMessage(*queue, &m, nullptr, 0, 0, false))
        queue->Wait(TimeToNextTimer(*queue));
    return TRUE;
}

BOOL TranslateMessage(const MSG* msg)
{
    if (msg == nullptr || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN))
        return FALSE;
    auto queue = CurrentQueue();
    const MSG& last = queue->lastKey;
    if (last.hwnd != msg->hwnd || last.message != msg->message || last.wParam != msg->wParam ||
        last.lParam != msg->lParam || queue->lastKeyText.empty())
        return FALSE;
    std::string text;
    text.swap(queue->lastKeyText);
    UINT charMessage = msg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR;
    // The characters come next, before anything posted after the key.
    for (size_t i = text.size(); i-- > 0;) {
        QueuedMessage m;
        m.msg = MSG{msg->hwnd, charMessage, static_cast<unsigned char>(text[i]), msg->lParam, msg->time, msg->pt};
        queue->Post(std::move(m), true);
    }
    return TRUE;
}

LRESULT DispatchMessageA(const MSG* msg)
{
    if (msg == nullptr || msg->hwnd == nullptr) {
        if (msg && msg->message == LayerTaskMessage)
            RunLayerTask(*CurrentQueue(), msg->wParam);
        if (msg && msg->message == WM_TIMER && msg->lParam != 0) {
            // A thread timer's procedure, only when such a timer exists.
            auto queue = CurrentQueue();
            TIMERPROC proc = nullptr;
            {
                std::lock_guard<std::mutex> lock(queue->mutex);
                for (const auto& t : queue->timers)
                    if (t.hwnd == nullptr && t.id == msg->wParam && reinterpret_cast<LPARAM>(t.proc) == msg->lParam)
                        proc = t.proc;
            }
            if (proc)
                proc(nullptr, WM_TIMER, msg->wParam, MessageTime());
        }
        return 0;
    }
    auto w = FindWindowObject(msg->hwnd);
    if (!w || !w->queue->IsCurrentThread())
        return 0;
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        TIMERPROC proc = nullptr;
        {
            std::lock_guard<std::mutex> lock(w->queue->mutex);
            for (const auto& t : w->queue->timers)
                if (t.hwnd == msg->hwnd && t.id == msg->wParam && reinterpret_cast<LPARAM>(t.proc) == msg->lParam)
                    proc = t.proc;
        }
        if (proc)
            proc(msg->hwnd, WM_TIMER, msg->wParam, MessageTime());
        return 0;
    }
    return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<ThreadQueue> queue = QueueFor(hwnd);
    if (!queue)
        return FALSE;
    QueuedMessage m;
    m.msg = MSG{hwnd, message, wParam, lParam, MessageTime(), TheBackend().CursorPos()};
    return queue->Post(std::move(m)) ? TRUE : FALSE;
}

LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto w = FindWindowObject(hwnd);
    if (!w || !w->queue->IsCurrentThread())
        return 0;
    return CallProc(hwnd, message, wParam, lParam);
}

void PostQuitMessage(int exitCode)
{
    auto queue = CurrentQueue();
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->quitPosted = true;
        queue->quitCode = exitCode;
    }
    queue->Wake();
}

DWORD GetMessageTime()
{
    return CurrentQueue()->lastMessageTime;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc)
{
    std::shared_ptr<ThreadQueue> queue = QueueFor(hwnd);
    if (!queue)
        return 0;
    elapse = std::clamp<UINT>(elapse, 10, 0x7FFFFFFF);
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (!queue->alive)
            return 0;
        if (hwnd == nullptr) {
            // Thread timers get an id of their own unless an existing one is named.
            bool exists = std::any_of(queue->timers.begin(), queue->timers.end(),
                                      [&](const Timer& t) { return t.hwnd == nullptr && t.id == id; });
            if (!exists || id == 0) {
                static std::atomic<UINT_PTR> nextThreadTimer{0x7F00};
                id = ++nextThreadTimer;
            }
        }
        auto it = std::find_if(queue->timers.begin(), queue->timers.end(),
                               [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
        Timer t{hwnd, id, elapse, proc, NowMs() + elapse};
        if (it != queue->timers.end())
            *it = t;
        else
            queue->timers.push_back(t);
    }
    queue->Wake();
    return hwnd == nullptr ? id : (id == 0 ? 1 : id);
}

BOOL KillTimer(HWND hwnd, UINT_PTR id)
{
    std::shared_ptr<ThreadQueue> queue = QueueFor(hwnd);
    if (!queue)
        return FALSE;
    std::lock_guard<std::mutex> lock(queue->mutex);
    auto it = std::find_if(queue->timers.begin(), queue->timers.end(),
                           [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it == queue->timers.end())
        return FALSE;
    queue->timers.erase(it);
    return TRUE;
}

}  // namespace win32
