// The shared input unit (see Input.h).
#include "platform/gui/Input.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/gui/WindowState.h"

namespace win32::gui {

namespace {

BOOL PostStamped(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, InputStamp stamp, std::string keyText = {})
{
    auto w = FindWindowObject(hwnd);
    if (!w)
        return FALSE;
    QueuedMessage m;
    m.msg = MSG{hwnd, message, wParam, lParam, stamp.time, stamp.pt};
    m.keyText = std::move(keyText);
    return w->queue->Post(std::move(m)) ? TRUE : FALSE;
}

}  // namespace

BOOL UserKeyDown(HWND hwnd, int vk, const std::string& text, InputStamp stamp)
{
    return PostStamped(hwnd, WM_KEYDOWN, static_cast<WPARAM>(vk), 1, stamp, text);
}

BOOL UserKeyUp(HWND hwnd, int vk, InputStamp stamp)
{
    return PostStamped(hwnd, WM_KEYUP, static_cast<WPARAM>(vk), static_cast<LPARAM>(0xC0000001u), stamp);
}

size_t Utf8SequenceLength(unsigned char c)
{
    return c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
}

int VirtualKeyForCharacter(const std::string& ch, std::string* typed)
{
    *typed = ch;
    if (ch.size() != 1)
        return 0xE7;  // a packet of typed text
    unsigned char c = static_cast<unsigned char>(ch[0]);
    if (std::isalpha(c))
        return std::toupper(c);
    if (std::isdigit(c))
        return c;
    switch (c) {
    case ' ':
        return VK_SPACE;
    case '\t':
        return VK_TAB;
    case '\r':
    case '\n':
        // assign(1, c), not = "\r": GCC 12 at -O3 warns of a false overlap in the latter.
        typed->assign(1, '\r');
        return VK_RETURN;
    case 0x1b:
        return VK_ESCAPE;
    case '\b':
        return VK_BACK;
    default:
        return 0xE7;
    }
}

BOOL UserMouse(HWND hwnd, UINT message, int x, int y, WPARAM keys, InputStamp stamp)
{
    return PostStamped(hwnd, message, keys, MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)), stamp);
}

BOOL UserClose(HWND hwnd)
{
    return PostMessageA(hwnd, WM_CLOSE, 0, 0);
}

BOOL UserIconify(HWND hwnd)
{
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w)
            return FALSE;
        if (w->minimized)
            return TRUE;
        w->minimized = true;
        w->style |= WS_MINIMIZE;
    }
    return PostMessageA(hwnd, WM_SIZE, SIZE_MINIMIZED, 0);
}

BOOL UserRestore(HWND hwnd)
{
    int cw, ch;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w)
            return FALSE;
        if (!w->minimized)
            return TRUE;
        w->minimized = false;
        w->style &= ~WS_MINIMIZE;
        InvalidateLocked(*w, nullptr, true);
        cw = w->clientWidth;
        ch = w->clientHeight;
    }
    return PostMessageA(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(static_cast<WORD>(cw), static_cast<WORD>(ch)));
}

BOOL UserResize(HWND hwnd, int width, int height)
{
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w)
            return FALSE;
        w->outer.right += width - w->clientWidth;
        w->outer.bottom += height - w->clientHeight;
        w->minimized = false;
        w->style &= ~WS_MINIMIZE;
        ResizeClientLocked(*w, width, height);
        width = w->clientWidth;
        height = w->clientHeight;
    }
    return PostMessageA(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(static_cast<WORD>(width), static_cast<WORD>(height)));
}

BOOL UserScroll(HWND hwnd, int code)
{
    return PostMessageA(hwnd, WM_VSCROLL, MAKEWPARAM(static_cast<WORD>(code), 0), 0);
}

BOOL UserThumb(HWND hwnd, int pos, bool release)
{
    int track;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w)
            return FALSE;
        ScrollState& s = w->scroll[SB_VERT];
        int top = s.max - std::max(static_cast<int>(s.page) - 1, 0);
        track = std::clamp(pos, s.min, std::max(top, s.min));
        s.tracking = !release;
        s.track = track;
    }
    int code = release ? SB_THUMBPOSITION : SB_THUMBTRACK;
    return PostMessageA(hwnd, WM_VSCROLL, MAKEWPARAM(static_cast<WORD>(code), static_cast<WORD>(track)), 0);
}

BOOL UserWheel(HWND hwnd, int notches)
{
    int code = notches > 0 ? SB_LINEDOWN : SB_LINEUP;
    for (int i = 0; i < 3 * std::abs(notches); ++i)
        if (!UserScroll(hwnd, code))
            return FALSE;
    return TRUE;
}

BOOL TrayMouse(HWND owner, UINT id, UINT callbackMessage, UINT mouseMessage)
{
    return PostMessageA(owner, callbackMessage, id, static_cast<LPARAM>(mouseMessage));
}

bool ClickTracker::Press(const void* target, int button, POINT screen, DWORD time)
{
    const int slop = GetSystemMetrics(SM_CXDOUBLECLK);
    bool second = count_ == 1 && target == target_ && button == button_ && time - time_ <= DoubleClickMs &&
        std::abs(screen.x - at_.x) <= slop && std::abs(screen.y - at_.y) <= slop;
    if (second) {
        count_ = 0;
        return true;
    }
    target_ = target;
    button_ = button;
    at_ = screen;
    time_ = time;
    count_ = 1;
    return false;
}

}  // namespace win32::gui
