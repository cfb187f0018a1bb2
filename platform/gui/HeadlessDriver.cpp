// The test interface of the headless backend (see HeadlessDriver.h).
#include "platform/gui/HeadlessDriver.h"

#include <algorithm>

#include "platform/gui/GdiObjects.h"
#include "platform/gui/HeadlessBackend.h"
#include "platform/gui/Icons.h"
#include "platform/gui/Input.h"
#include "platform/gui/NotifyIcon.h"
#include "platform/gui/WindowState.h"

namespace win32::test {

using namespace gui;

namespace {

Image Copy(Surface& s)
{
    std::lock_guard<std::mutex> lock(s.mutex);
    Image image;
    image.width = s.width;
    image.height = s.height;
    image.pixels.assign(s.pixels.begin(), s.pixels.end());
    return image;
}

HeadlessBackend::Script MenuScript(HeadlessBackend::Kind kind, UINT id, const std::string& label, int holdMs)
{
    HeadlessBackend::Script s;
    s.kind = kind;
    s.id = id;
    s.label = label;
    s.holdMs = holdMs;
    return s;
}

InputStamp Now()
{
    return InputStamp{MessageTime(), TheBackend().CursorPos()};
}

BOOL PostKey(HWND hwnd, int vk, const std::string& text)
{
    return UserKeyDown(hwnd, vk, text, Now()) && UserKeyUp(hwnd, vk, Now()) ? TRUE : FALSE;
}

}  // namespace

bool IsHeadless()
{
    return Headless() != nullptr;
}

void Reset()
{
    if (auto* h = Headless())
        h->Reset();
}

Image CaptureClient(HWND hwnd)
{
    auto w = FindWindowObject(hwnd);
    if (!w)
        return Image{};
    std::shared_ptr<Surface> surface;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        surface = w->surface;
    }
    return surface ? Copy(*surface) : Image{};
}

Image CaptureBitmap(HBITMAP bitmap)
{
    auto object = GdiTable().Find(HandleKey(bitmap));
    if (!object || object->type != OBJ_BITMAP)
        return Image{};
    return Copy(*std::static_pointer_cast<BitmapObject>(object)->surface);
}

Image CaptureDC(HDC hdc)
{
    DcState dc;
    if (!SnapshotDC(hdc, &dc) || !dc.target)
        return Image{};
    return Copy(*dc.target);
}

Image IconImage(HICON icon)
{
    auto object = FindIcon(icon);
    return object ? ImageOf(*object) : Image{};
}

bool WriteClientPng(HWND hwnd, const char* path)
{
    Image image = CaptureClient(hwnd);
    return !image.Empty() && WritePng(image, path);
}

std::vector<TrayIconState> TrayIcons()
{
    std::vector<TrayIconState> out;
    for (const gui::TrayIcon& icon : TrayIconsSnapshot()) {
        TrayIconState state;
        state.hwnd = icon.hwnd;
        state.id = icon.id;
        state.callbackMessage = icon.callbackMessage;
        state.icon = icon.icon;
        state.iconResource = icon.picture.resourceId;
        state.image = ImageOf(icon.picture);
        state.tip = icon.tip;
        out.push_back(std::move(state));
    }
    return out;
}

bool TrayIcon(TrayIconState* out)
{
    auto icons = TrayIcons();
    if (icons.empty())
        return false;
    if (out)
        *out = icons.front();
    return true;
}

BOOL SendTrayMouse(UINT mouseMessage)
{
    TrayIconState icon;
    if (!TrayIcon(&icon))
        return FALSE;
    return TrayMouse(icon.hwnd, icon.id, icon.callbackMessage, mouseMessage);
}

BOOL DoubleClickTrayIcon()
{
    for (UINT m : {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP})
        if (!SendTrayMouse(m))
            return FALSE;
    return TRUE;
}

BOOL RightClickTrayIcon()
{
    return SendTrayMouse(WM_RBUTTONDOWN) && SendTrayMouse(WM_RBUTTONUP) ? TRUE : FALSE;
}

int IconResourceId(HICON icon)
{
    auto object = FindIcon(icon);
    return object ? object->resourceId : 0;
}

void ScriptMenuChoice(UINT id, int holdMs)
{
    if (auto* h = Headless())
        h->AddMenuScript(MenuScript(HeadlessBackend::Kind::Choose, id, "", holdMs));
}

void ScriptMenuChoiceText(const std::string& label, int holdMs)
{
    if (auto* h = Headless())
        h->AddMenuScript(MenuScript(HeadlessBackend::Kind::ChooseText, 0, label, holdMs));
}

void ScriptMenuDismiss(int holdMs)
{
    if (auto* h = Headless())
        h->AddMenuScript(MenuScript(HeadlessBackend::Kind::Dismiss, 0, "", holdMs));
}

void ScriptMenuInteractive()
{
    if (auto* h = Headless())
        h->AddMenuScript(MenuScript(HeadlessBackend::Kind::Interactive, 0, "", 0));
}

bool WaitForMenuOpen(int timeoutMs)
{
    auto* h = Headless();
    return h && h->WaitForMenuOpen(timeoutMs);
}

bool IsMenuOpen()
{
    auto* h = Headless();
    return h && h->IsMenuOpen();
}

bool AnswerMenu(UINT id)
{
    auto* h = Headless();
    return h && h->AnswerMenu(id);
}

std::vector<MenuRecord> MenusShown()
{
    auto* h = Headless();
    return h ? h->Menus() : std::vector<MenuRecord>{};
}

void ScriptBoxAnswer(int answer, int holdMs)
{
    if (auto* h = Headless())
        h->AddBoxScript(MenuScript(HeadlessBackend::Kind::Choose, static_cast<UINT>(answer), "", holdMs));
}

void ScriptBoxInteractive()
{
    if (auto* h = Headless())
        h->AddBoxScript(MenuScript(HeadlessBackend::Kind::Interactive, 0, "", 0));
}

bool WaitForBoxOpen(int timeoutMs)
{
    auto* h = Headless();
    return h && h->WaitForBoxOpen(timeoutMs);
}

bool AnswerBox(int answer)
{
    auto* h = Headless();
    return h && h->AnswerBox(answer);
}

std::vector<BoxRecord> BoxesShown()
{
    auto* h = Headless();
    return h ? h->Boxes() : std::vector<BoxRecord>{};
}

BOOL PressKey(HWND hwnd, int vk)
{
    std::string text;
    if (vk >= 'A' && vk <= 'Z')
        text = std::string(1, static_cast<char>(vk - 'A' + 'a'));
    else if (vk >= '0' && vk <= '9')
        text = std::string(1, static_cast<char>(vk));
    else if (vk == VK_SPACE)
        text = " ";
    else if (vk == VK_TAB)
        text = "\t";
    else if (vk == VK_RETURN)
        text = "\r";
    else if (vk == VK_ESCAPE)
        text = "\x1b";
    else if (vk == VK_BACK)
        text = "\b";
    return PostKey(hwnd, vk, text);
}

BOOL TypeText(HWND hwnd, const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        size_t len = std::min(Utf8SequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        std::string typed;
        int vk = VirtualKeyForCharacter(text.substr(i, len), &typed);
        if (!PostKey(hwnd, vk, typed))
            return FALSE;
        i += len;
    }
    return TRUE;
}

BOOL PostMouse(HWND hwnd, UINT message, int x, int y)
{
    return UserMouse(hwnd, message, x, y, 0, Now());
}

BOOL DoubleClick(HWND hwnd, int x, int y)
{
    bool doubleClicks;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd);
        if (!w)
            return FALSE;
        doubleClicks = w->cls && (w->cls->style & CS_DBLCLKS) != 0;
    }
    UINT second = doubleClicks ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
    for (UINT m : {WM_LBUTTONDOWN, WM_LBUTTONUP, second, WM_LBUTTONUP})
        if (!PostMouse(hwnd, m, x, y))
            return FALSE;
    return TRUE;
}

BOOL PressCloseButton(HWND hwnd)
{
    return UserClose(hwnd);
}

BOOL Iconify(HWND hwnd)
{
    return UserIconify(hwnd);
}

BOOL ResizeClient(HWND hwnd, int width, int height)
{
    return UserResize(hwnd, width, height);
}

BOOL ScrollBarClick(HWND hwnd, int code)
{
    return UserScroll(hwnd, code);
}

BOOL ScrollThumbDrag(HWND hwnd, int pos)
{
    return UserThumb(hwnd, pos, false);
}
BOOL ScrollThumbRelease(HWND hwnd, int pos)
{
    return UserThumb(hwnd, pos, true);
}

void SetScreenSize(int width, int height)
{
    if (auto* h = Headless())
        h->SetScreenSize(SIZE{width, height});
}

bool PumpOnce(int waitMs)
{
    auto queue = CurrentQueue();
    long long deadline = NowMs() + std::max(0, waitMs);
    for (;;) {
        MSG m;
        if (RetrieveMessage(*queue, &m, nullptr, 0, 0, true)) {
            if (m.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(m.wParam));
                return false;
            }
            TranslateMessage(&m);
            DispatchMessageA(&m);
            return true;
        }
        long long left = deadline - NowMs();
        if (left <= 0)
            return true;
        long long timer = TimeToNextTimer(*queue);
        queue->Wait(timer >= 0 && timer < left ? timer : left);
    }
}

bool PumpMessages(int forMs)
{
    auto queue = CurrentQueue();
    const long long end = NowMs() + std::max(0, forMs);
    int handled = 0;
    for (;;) {
        MSG m;
        if (RetrieveMessage(*queue, &m, nullptr, 0, 0, true)) {
            if (m.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(m.wParam));
                return false;
            }
            TranslateMessage(&m);
            DispatchMessageA(&m);
            // Bounded, so that a thread flooding the queue cannot keep a test here:
            // a window invalidated faster than it paints always has a paint ready.
            if (forMs <= 0 ? ++handled >= 100000 : NowMs() >= end)
                return true;
            continue;
        }
        long long left = end - NowMs();
        if (left <= 0)
            return true;
        long long timer = TimeToNextTimer(*queue);
        queue->Wait(timer >= 0 && timer < left ? timer : left);
    }
}

int PendingMessages()
{
    auto queue = CurrentQueue();
    std::lock_guard<std::mutex> lock(queue->mutex);
    return static_cast<int>(queue->posted.size());
}

long GlyphsRasterised()
{
    return GlyphsRendered();
}

long long MonotonicMs()
{
    return NowMs();
}

}  // namespace win32::test
