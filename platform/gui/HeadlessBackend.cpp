// Menus and boxes of the headless backend: each takes the next script entry,
// keeps its modal loop running for the entry's hold time (or, interactive,
// until the driver answers), and records what was shown.
#include "platform/gui/HeadlessBackend.h"

#include <algorithm>
#include <cstdio>

#include "platform/gui/Menus.h"
#include "platform/gui/MessageQueue.h"

namespace win32::gui {

SIZE HeadlessBackend::ScreenSize()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return screen_;
}

POINT HeadlessBackend::CursorPos()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cursor_;
}

void HeadlessBackend::SetCursorPos(POINT p)
{
    std::lock_guard<std::mutex> lock(mutex_);
    cursor_ = p;
}

void HeadlessBackend::SetScreenSize(SIZE size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    screen_ = size;
}

void HeadlessBackend::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    menuScripts_.clear();
    boxScripts_.clear();
    menus_.clear();
    boxes_.clear();
    cursor_ = POINT{0, 0};
}

void HeadlessBackend::AddMenuScript(Script s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    menuScripts_.push_back(std::move(s));
}

void HeadlessBackend::AddBoxScript(Script s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    boxScripts_.push_back(std::move(s));
}

std::optional<int> HeadlessBackend::Hold(const Script& s, Open& slot, ModalLoop& loop)
{
    auto answered = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return slot.answer.has_value();
    };
    if (s.kind == Kind::Interactive) {
        if (!loop.Run(answered, NowMs() + InteractiveLimitMs) || !answered()) {
            std::fprintf(stderr, "headless: no answer came for an interactive menu or box\n");
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return slot.answer;
    }
    if (s.holdMs > 0 && !loop.Run([] { return false; }, NowMs() + s.holdMs))
        return std::nullopt;
    return static_cast<int>(s.id);
}

UINT HeadlessBackend::TrackMenu(const MenuSnapshot& menu, UINT flags, POINT at, HWND owner, ModalLoop& loop)
{
    Script s;
    size_t record;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!menuScripts_.empty()) {
            s = menuScripts_.front();
            menuScripts_.pop_front();
        }
        if (s.kind == Kind::ChooseText)
            s.id = SnapshotCommandFor(menu.items, s.label);
        if (s.kind == Kind::Dismiss)
            s.id = 0;
        menu_ = Open{true, s.kind == Kind::Interactive, std::nullopt, loop.Queue()};
        menus_.push_back(test::MenuRecord{menu.items, flags, at.x, at.y, owner, 0});
        record = menus_.size() - 1;
    }
    changed_.notify_all();
    std::optional<int> answer = Hold(s, menu_, loop);
    UINT chosen = answer ? static_cast<UINT>(*answer) : 0;
    if (!SnapshotHasCommand(menu.items, chosen))
        chosen = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        menu_ = Open{};
        if (record < menus_.size())
            menus_[record].result = chosen;
    }
    changed_.notify_all();
    return chosen;
}

int HeadlessBackend::ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type,
                                    ModalLoop& loop)
{
    std::fprintf(stderr, "[message box] %s: %s\n", caption.c_str(), text.c_str());
    const int fallback = DefaultBoxButton(type);
    Script s;
    s.id = static_cast<UINT>(fallback);
    size_t record;
    Open saved;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!boxScripts_.empty()) {
            s = boxScripts_.front();
            boxScripts_.pop_front();
        }
        saved = box_;  // a box opened from inside another box's loop
        box_ = Open{true, s.kind == Kind::Interactive, std::nullopt, loop.Queue()};
        boxes_.push_back(test::BoxRecord{owner, caption, text, type, 0});
        record = boxes_.size() - 1;
    }
    changed_.notify_all();
    std::optional<int> answer = Hold(s, box_, loop);
    std::vector<int> buttons = BoxButtons(type);
    int result = answer && std::find(buttons.begin(), buttons.end(), *answer) != buttons.end() ? *answer : fallback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        box_ = saved;
        if (record < boxes_.size())
            boxes_[record].result = result;
    }
    changed_.notify_all();
    return result;
}

bool HeadlessBackend::WaitForMenuOpen(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return menu_.open; });
}

bool HeadlessBackend::WaitForBoxOpen(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return box_.open; });
}

bool HeadlessBackend::IsMenuOpen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return menu_.open;
}

bool HeadlessBackend::AnswerMenu(UINT id)
{
    std::shared_ptr<ThreadQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!menu_.open || !menu_.interactive || menu_.answer)
            return false;
        menu_.answer = static_cast<int>(id);
        queue = menu_.queue;
    }
    if (queue)
        queue->Wake();
    return true;
}

bool HeadlessBackend::AnswerBox(int answer)
{
    std::shared_ptr<ThreadQueue> queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!box_.open || !box_.interactive || box_.answer)
            return false;
        box_.answer = answer;
        queue = box_.queue;
    }
    if (queue)
        queue->Wake();
    return true;
}

std::vector<test::MenuRecord> HeadlessBackend::Menus()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return menus_;
}

std::vector<test::BoxRecord> HeadlessBackend::Boxes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return boxes_;
}

}  // namespace win32::gui
