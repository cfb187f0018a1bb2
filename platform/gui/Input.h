// What the user does, turned into messages. The headless test driver and the
// display backends share these, so a test that injects a key, a resize or a
// thumb drag goes through the same steps as a user at an X server.
// Every call works from any thread; messages go to the window's queue.
#pragma once

#include <string>

#include "platform/gui/User.h"

namespace win32::gui {

// Message time and pointer position a backend gives with the input it posts.
struct InputStamp {
    DWORD time = 0;
    POINT pt{0, 0};
};

// WM_KEYDOWN carrying the text the key typed (TranslateMessage makes the WM_CHAR
// messages of it, one per byte) and WM_KEYUP.
BOOL UserKeyDown(HWND hwnd, int virtualKey, const std::string& text, InputStamp stamp);
BOOL UserKeyUp(HWND hwnd, int virtualKey, InputStamp stamp);
// The virtual key that types one character (a UTF-8 sequence); *typed gets the
// character as the key types it (a line feed types a carriage return).
int VirtualKeyForCharacter(const std::string& character, std::string* typed);
// Length of the UTF-8 sequence that starts with lead (1 for a stray byte).
size_t Utf8SequenceLength(unsigned char lead);

// A mouse message at a client position, with MK_* flags.
BOOL UserMouse(HWND hwnd, UINT message, int x, int y, WPARAM keys, InputStamp stamp);

// Frame actions: close button, iconify, restore from the icon, a new client size.
BOOL UserClose(HWND hwnd);
BOOL UserIconify(HWND hwnd);
BOOL UserRestore(HWND hwnd);
BOOL UserResize(HWND hwnd, int width, int height);

// Vertical scroll bar: a part clicked (SB_LINEUP .. SB_BOTTOM), the thumb
// dragged to pos (SB_THUMBTRACK) or released there (SB_THUMBPOSITION), and the
// wheel (three line steps a notch; notches > 0 scroll down).
BOOL UserScroll(HWND hwnd, int code);
BOOL UserThumb(HWND hwnd, int pos, bool release);
BOOL UserWheel(HWND hwnd, int notches);

// The callback message of a tray icon, with the mouse message in lParam.
BOOL TrayMouse(HWND owner, UINT id, UINT callbackMessage, UINT mouseMessage);

// Tells a second press of a button within the double-click time and a few
// pixels of the first from a single one. Not thread-safe: one per thread.
class ClickTracker {
public:
    static constexpr DWORD DoubleClickMs = 500;
    // A press of button (1 left, 2 middle, 3 right) on target at a screen
    // position; true when it completes a double click (the next press starts anew).
    bool Press(const void* target, int button, POINT screen, DWORD time);
    void Forget() { count_ = 0; }

private:
    const void* target_ = nullptr;
    int button_ = 0;
    POINT at_{0, 0};
    DWORD time_ = 0;
    int count_ = 0;
};

}  // namespace win32::gui
