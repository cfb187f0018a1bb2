#include "platform/gui/x11/InputMethod.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <langinfo.h>

#include <clocale>
#include <cstring>
#include <vector>

namespace win32::gui::x11 {

namespace {

void AppendUtf8(std::string& out, unsigned long cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x110000) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The input method's text arrives in the locale's encoding; the layer's text is
// UTF-8, so the character type must be a UTF-8 one.
void UseUtf8Locale()
{
    if (std::setlocale(LC_CTYPE, "") == nullptr || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
    XSetLocaleModifiers("");
}

}  // namespace

std::string TextOfKeySym(KeySym ks)
{
    std::string out;
    if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF))
        AppendUtf8(out, ks);
    else if ((ks & 0xFF000000UL) == 0x01000000UL)
        AppendUtf8(out, ks & 0x00FFFFFFUL);
    return out;
}

InputMethod::InputMethod(Display* display) : display_(display)
{
    UseUtf8Locale();
    if (XSupportsLocale())
        im_ = XOpenIM(display_, nullptr, nullptr, nullptr);
    if (im_ == nullptr) {
        // The configured method is not running: the built-in one still composes.
        XSetLocaleModifiers("@im=none");
        im_ = XOpenIM(display_, nullptr, nullptr, nullptr);
    }
}

InputMethod::~InputMethod()
{
    for (auto& [w, ic] : contexts_)
        XDestroyIC(ic);
    if (im_ != nullptr)
        XCloseIM(im_);
}

long InputMethod::Attach(Window window)
{
    if (im_ == nullptr)
        return 0;
    XIC ic = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, window, XNFocusWindow,
                       window, nullptr);
    if (ic == nullptr)
        return 0;
    contexts_[window] = ic;
    long mask = 0;
    XGetICValues(ic, XNFilterEvents, &mask, nullptr);
    return mask;
}

void InputMethod::Detach(Window window)
{
    auto it = contexts_.find(window);
    if (it == contexts_.end())
        return;
    XDestroyIC(it->second);
    contexts_.erase(it);
}

void InputMethod::Focus(Window window, bool in)
{
    auto it = contexts_.find(window);
    if (it == contexts_.end())
        return;
    if (in)
        XSetICFocus(it->second);
    else
        XUnsetICFocus(it->second);
}

InputMethod::Key InputMethod::Press(XKeyEvent& event)
{
    Key key;
    KeySym symbol = NoSymbol;
    auto it = contexts_.find(event.window);
    if (it != contexts_.end()) {
        std::vector<char> buffer(64);
        Status status = 0;
        int n = Xutf8LookupString(it->second, &event, buffer.data(), static_cast<int>(buffer.size()), &symbol, &status);
        if (status == XBufferOverflow) {
            buffer.resize(static_cast<size_t>(n) + 1);
            n = Xutf8LookupString(it->second, &event, buffer.data(), static_cast<int>(buffer.size()), &symbol, &status);
        }
        if ((status == XLookupChars || status == XLookupBoth) && n > 0)
            key.text.assign(buffer.data(), static_cast<size_t>(n));
        if (status != XLookupKeySym && status != XLookupBoth)
            symbol = NoSymbol;
    } else {
        char buffer[32];
        int n = XLookupString(&event, buffer, sizeof buffer, &symbol, nullptr);
        std::string own = TextOfKeySym(symbol);
        // Control characters come as they are; printable ones as UTF-8.
        key.text = !own.empty() ? own : std::string(buffer, static_cast<size_t>(n > 0 ? n : 0));
    }
    // Text the method committed (keycode 0) is a packet of characters.
    KeySym plain =
        event.keycode != 0 ? XkbKeycodeToKeysym(display_, static_cast<KeyCode>(event.keycode), 0, 0) : NoSymbol;
    key.virtualKey = VirtualKey(plain != NoSymbol ? plain : symbol);
    if (key.virtualKey == 0 && !key.text.empty())
        key.virtualKey = event.keycode == 0 ? 0xE5 : 0xE7;
    if (key.text == "\x7f")
        key.text.clear();  // Delete types nothing
    return key;
}

int InputMethod::VirtualKey(KeySym ks)
{
    if (ks >= XK_a && ks <= XK_z)
        return static_cast<int>('A' + (ks - XK_a));
    if (ks >= XK_A && ks <= XK_Z)
        return static_cast<int>(ks);
    if (ks >= XK_0 && ks <= XK_9)
        return static_cast<int>(ks);
    if (ks >= XK_F1 && ks <= XK_F24)
        return static_cast<int>(0x70 + (ks - XK_F1));
    if (ks >= XK_KP_0 && ks <= XK_KP_9)
        return static_cast<int>(0x60 + (ks - XK_KP_0));
    switch (ks) {
    case XK_BackSpace:
        return 0x08;
    case XK_Tab:
    case XK_ISO_Left_Tab:
        return 0x09;
    case XK_Return:
    case XK_KP_Enter:
        return 0x0D;
    case XK_Shift_L:
    case XK_Shift_R:
        return 0x10;
    case XK_Control_L:
    case XK_Control_R:
        return 0x11;
    case XK_Alt_L:
    case XK_Alt_R:
        return 0x12;
    case XK_Pause:
        return 0x13;
    case XK_Caps_Lock:
        return 0x14;
    case XK_Escape:
        return 0x1B;
    case XK_space:
        return 0x20;
    case XK_Prior:
    case XK_KP_Prior:
        return 0x21;
    case XK_Next:
    case XK_KP_Next:
        return 0x22;
    case XK_End:
    case XK_KP_End:
        return 0x23;
    case XK_Home:
    case XK_KP_Home:
        return 0x24;
    case XK_Left:
    case XK_KP_Left:
        return 0x25;
    case XK_Up:
    case XK_KP_Up:
        return 0x26;
    case XK_Right:
    case XK_KP_Right:
        return 0x27;
    case XK_Down:
    case XK_KP_Down:
        return 0x28;
    case XK_Insert:
    case XK_KP_Insert:
        return 0x2D;
    case XK_Delete:
    case XK_KP_Delete:
        return 0x2E;
    case XK_KP_Multiply:
        return 0x6A;
    case XK_KP_Add:
        return 0x6B;
    case XK_KP_Subtract:
        return 0x6D;
    case XK_KP_Decimal:
        return 0x6E;
    case XK_KP_Divide:
        return 0x6F;
    case XK_Num_Lock:
        return 0x90;
    case XK_semicolon:
        return 0xBA;
    case XK_equal:
        return 0xBB;
    case XK_comma:
        return 0xBC;
    case XK_minus:
        return 0xBD;
    case XK_period:
        return 0xBE;
    case XK_slash:
        return 0xBF;
    case XK_grave:
        return 0xC0;
    case XK_bracketleft:
        return 0xDB;
    case XK_backslash:
        return 0xDC;
    case XK_bracketright:
        return 0xDD;
    case XK_apostrophe:
        return 0xDE;
    default:
        return 0;
    }
}

}  // namespace win32::gui::x11
