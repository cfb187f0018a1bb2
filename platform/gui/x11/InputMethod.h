// Keys through the X input method: one input context per window, so that
// composed and Japanese input arrive as committed UTF-8 text; without an input
// method the key's own character. Also the mapping of key symbols to Windows'
// virtual-key codes.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <unordered_map>

namespace win32::gui::x11 {

class InputMethod {
public:
    explicit InputMethod(Display* display);
    ~InputMethod();
    InputMethod(const InputMethod&) = delete;
    InputMethod& operator=(const InputMethod&) = delete;

    // Makes the window's context; returns the events the method wants on it.
    long Attach(Window window);
    void Detach(Window window);
    void Focus(Window window, bool in);

    struct Key {
        int virtualKey = 0;
        std::string text;  // UTF-8, empty when the key types nothing
    };
    Key Press(XKeyEvent& event);
    static int VirtualKey(KeySym symbol);

private:
    Display* display_;
    XIM im_ = nullptr;
    std::unordered_map<Window, XIC> contexts_;
};

// The UTF-8 text of a key symbol that stands for a character; empty otherwise.
std::string TextOfKeySym(KeySym symbol);

}  // namespace win32::gui::x11
