// The test interface of the headless display backend: tests inject input (tray
// icon clicks, menu choices, message-box answers, keys, mouse, size changes) and
// read state back (window surfaces as pixels, the tray icon and tip, the menus
// and boxes shown). Only tests include this header; the program never does.
//
// How it is used:
//   - Script the answers before the code under test opens a menu or a box:
//         win32::test::ScriptMenuChoice(20000);   // next TrackPopupMenu returns 20000
//         win32::test::ScriptBoxAnswer(win32::IDOK); // next MessageBoxA returns IDOK
//     Each script entry answers exactly one menu or box, in order. With nothing
//     scripted a menu is dismissed at once (0) and a box returns its default button
//     (and prints caption and text on stderr, like every headless box).
//     holdMs keeps the menu or box open that long while its modal loop goes on
//     dispatching the thread's messages (timers keep firing).
//   - Interactive: ScriptMenuInteractive() / ScriptBoxInteractive() leave the next
//     menu or box open until another thread calls AnswerMenu() / AnswerBox();
//     WaitForMenuOpen() / WaitForBoxOpen() let that thread wait for it.
//   - Input is posted to the window's queue like real input; the window's thread
//     handles it in its message loop (or in PumpMessages on that thread).
//   - Everything here is thread-safe. Reset() forgets scripts and records between
//     tests (windows and icons are not touched).
#pragma once

#include <string>
#include <vector>

#include "platform/Types.h"
#include "platform/gui/MenuView.h"

namespace win32::test {

// True when the headless backend is in use (ZORVAN_BACKEND=headless forces it).
bool IsHeadless();
// Forget scripted answers, recorded menus and boxes; cursor to (0, 0).
void Reset();

// ---- pixels ---------------------------------------------------------------------
// Pixels are 0x00RRGGBB (red in bits 16..23), rows from the top.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<DWORD> pixels;
    DWORD At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    bool Empty() const { return width <= 0 || height <= 0; }
};
// COLORREF (red in the low byte) to an Image pixel, for comparisons.
constexpr DWORD Pixel(COLORREF c)
{
    return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}

Image CaptureClient(HWND hwnd);  // the window's client surface as last drawn
Image CaptureBitmap(HBITMAP bitmap);  // a bitmap's pixels
Image CaptureDC(HDC hdc);  // what a DC draws into (selected bitmap or window surface)
Image IconImage(HICON icon);  // 32 x 32 icon, transparent pixels 0xFF000000
bool WritePng(const Image& image, const char* path);
bool WriteClientPng(HWND hwnd, const char* path);

// ---- notification icon -----------------------------------------------------------
struct TrayIconState {
    HWND hwnd = nullptr;
    UINT id = 0;
    UINT callbackMessage = 0;
    HICON icon = nullptr;  // the handle last given with NIF_ICON
    int iconResource = 0;  // its resource number (101, ...), 0 if not a program icon
    Image image;  // the picture the shell keeps (a copy)
    std::string tip;
};
std::vector<TrayIconState> TrayIcons();  // in order of NIM_ADD
bool TrayIcon(TrayIconState* out);  // the first icon; false when there is none
// Posts the callback message of the first tray icon (wParam = its id, lParam =
// mouseMessage) to its owner, as the shell does. FALSE when there is no icon.
BOOL SendTrayMouse(UINT mouseMessage);
BOOL DoubleClickTrayIcon();  // 513, 514, 515, 514
BOOL RightClickTrayIcon();  // 516, 517
int IconResourceId(HICON icon);  // 101 .. for program icons, 0 otherwise

// ---- popup menus ------------------------------------------------------------------
using MenuItemView = gui::MenuItemView;
struct MenuRecord {
    std::vector<MenuItemView> items;
    UINT flags = 0;
    int x = 0;
    int y = 0;
    HWND owner = nullptr;
    UINT result = 0;  // what TrackPopupMenu returned as the chosen id (0 dismissed)
};
// The next TrackPopupMenu chooses id (0 when no enabled item of the menu or its
// submenus has that id).
void ScriptMenuChoice(UINT id, int holdMs = 0);
// The next TrackPopupMenu chooses the enabled item with this exact label.
void ScriptMenuChoiceText(const std::string& label, int holdMs = 0);
void ScriptMenuDismiss(int holdMs = 0);
void ScriptMenuInteractive();
bool WaitForMenuOpen(int timeoutMs);
bool IsMenuOpen();
bool AnswerMenu(UINT id);  // for an interactive menu that is open; 0 dismisses
std::vector<MenuRecord> MenusShown();  // every tracked menu since Reset, oldest first

// ---- message boxes -----------------------------------------------------------------
struct BoxRecord {
    HWND owner = nullptr;
    std::string caption;
    std::string text;
    UINT type = 0;
    int result = 0;
};
// An answer the box has no button for gives the box's default button.
void ScriptBoxAnswer(int answer, int holdMs = 0);
void ScriptBoxInteractive();
bool WaitForBoxOpen(int timeoutMs);
bool AnswerBox(int answer);
std::vector<BoxRecord> BoxesShown();  // oldest first, since Reset

// ---- keyboard, mouse, window frame ------------------------------------------------------
// WM_KEYDOWN (then WM_KEYUP) for a virtual key. Keys that type a character
// (letters, digits, blank, Tab, Enter, Esc, Backspace) carry it, so that
// TranslateMessage adds the WM_CHAR.
BOOL PressKey(HWND hwnd, int virtualKey);
// Each character (a UTF-8 sequence counts as one) as a key press that types it.
BOOL TypeText(HWND hwnd, const std::string& text);
// A mouse message at a client position (MK_* flags in wParam are 0).
BOOL PostMouse(HWND hwnd, UINT message, int x, int y);
// Two clicks of the left button in quick succession at a client position:
// down, up, then WM_LBUTTONDBLCLK for a class with CS_DBLCLKS (a second
// WM_LBUTTONDOWN otherwise), up.
BOOL DoubleClick(HWND hwnd, int x, int y);
// The frame's close button: WM_CLOSE.
BOOL PressCloseButton(HWND hwnd);
// The frame's minimise button: the window is iconic, then WM_SIZE with
// SIZE_MINIMIZED and 0 x 0.
BOOL Iconify(HWND hwnd);
// The user drags the frame: a new client size, then WM_SIZE.
BOOL ResizeClient(HWND hwnd, int width, int height);
// Scroll bar parts: WM_VSCROLL with code (SB_LINEUP .. SB_BOTTOM).
BOOL ScrollBarClick(HWND hwnd, int code);
// The thumb dragged to pos (SB_THUMBTRACK, track position pos), then released
// there (SB_THUMBPOSITION).
BOOL ScrollThumbDrag(HWND hwnd, int pos);
BOOL ScrollThumbRelease(HWND hwnd, int pos);
// The screen size GetSystemMetrics reports (default 1280 x 1024).
void SetScreenSize(int width, int height);

// ---- message pumping on the calling thread ------------------------------------------------
// Dispatches the calling thread's messages (WM_PAINT and due timers included)
// until none is ready, or for at least forMs milliseconds. Returns false when it
// met WM_QUIT (which it puts back with PostQuitMessage).
bool PumpMessages(int forMs = 0);
// Pumps until condition() is true or timeoutMs passed; returns condition().
template <typename Condition> bool PumpUntil(Condition condition, int timeoutMs);
// The calling thread's posted messages not yet retrieved (made-up ones excluded).
int PendingMessages();

// ---- counters for tests of the layer itself ------------------------------------------------
// Glyphs rasterised so far (a warm glyph cache draws text without adding any).
long GlyphsRasterised();

// One message dispatched, or a wait of up to waitMs; false on WM_QUIT (put back).
bool PumpOnce(int waitMs);
// A monotonic millisecond clock.
long long MonotonicMs();

template <typename Condition> bool PumpUntil(Condition condition, int timeoutMs)
{
    const long long end = MonotonicMs() + timeoutMs;
    while (!condition()) {
        long long left = end - MonotonicMs();
        if (left <= 0)
            return condition();
        if (!PumpOnce(left < 20 ? static_cast<int>(left) : 20))
            return condition();
    }
    return true;
}

}  // namespace win32::test
