// A message box as a dialog window of our own drawing: the icon, the text
// wrapped to a comfortable width, and a row of buttons. While it is up, input
// to the thread's other windows is ignored (task-modal) and the modal loop
// keeps the thread's other messages flowing.
#include "platform/gui/x11/MessageBoxWindow.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <vector>

#include "platform/gui/WindowState.h"
#include "platform/gui/x11/Canvas.h"
#include "platform/gui/x11/Connection.h"
#include "platform/gui/x11/PixelWriter.h"
#include "platform/gui/x11/TopLevel.h"
#include "platform/kernel/Crt.h"

namespace win32::gui::x11 {

namespace {

constexpr int Margin = 12;
constexpr int IconSize = 32;
constexpr int ButtonWidth = 75, ButtonHeight = 23, ButtonGap = 8;
constexpr int MaxTextWidth = 380;
// Room a window manager's title bar takes beside the title: its buttons, the
// window menu's icon and the margins (openbox's defaults need about 80 px).
constexpr int TitleBarAllowance = 100;
constexpr int TitleFontHeight = 13;
constexpr COLORREF Face = RGB(236, 233, 216);

// In the user's language; '&' marks the mnemonic.
const char* Label(int button)
{
    switch (button) {
    case IDOK:
        return LocalText("OK");
    case IDCANCEL:
        return LocalText("Cancel");
    case IDABORT:
        return LocalText("&Abort");
    case IDRETRY:
        return LocalText("&Retry");
    case IDIGNORE:
        return LocalText("&Ignore");
    case IDYES:
        return LocalText("&Yes");
    case IDNO:
        return LocalText("&No");
    default:
        return "?";
    }
}

std::string WithoutMnemonic(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p)
        if (*p != '&')
            out += *p;
    return out;
}

class BoxWindow : public EventTarget {
public:
    BoxWindow(Connection& c, HWND owner, const std::string& text, const std::string& caption, UINT type)
        : c_(c), font_(12), glyphFont_(26, true), text_(text), buttons_(BoxButtons(type)), type_(type)
    {
        const int defaultButton = DefaultBoxButton(type);
        focus_ = static_cast<int>(std::find(buttons_.begin(), buttons_.end(), defaultButton) - buttons_.begin());
        hasIcon_ = (type & 0xF0) != 0;
        Layout(caption);
        Create(owner, caption);
        c_.PushModal(this);
    }
    ~BoxWindow() override
    {
        c_.PopModal(this);
        c_.Unregister(window_);
        writer_.reset();
        XDestroyWindow(c_.display(), window_);
        XFlush(c_.display());
    }
    BoxWindow(const BoxWindow&) = delete;
    BoxWindow& operator=(const BoxWindow&) = delete;

    bool Modal() const override { return true; }
    bool Done() const { return result_ != 0; }
    int Result() const { return result_; }
    void Handle(XEvent& e) override;

private:
    void Layout(const std::string& caption);
    void Create(HWND owner, const std::string& caption);
    void Draw();
    void DrawIcon(Canvas& canvas);
    int ButtonAt(int x, int y) const;
    // Esc and the close button: Cancel where the box has it, else its only button.
    int CancelAnswer() const
    {
        if (std::find(buttons_.begin(), buttons_.end(), IDCANCEL) != buttons_.end())
            return IDCANCEL;
        return buttons_.size() == 1 ? buttons_[0] : 0;
    }

    Connection& c_;
    UiFont font_;
    UiFont glyphFont_;
    std::string text_;
    std::vector<int> buttons_;
    UINT type_;
    bool hasIcon_ = false;
    int focus_ = 0;
    int pressed_ = -1;
    int result_ = 0;
    int width_ = 0, height_ = 0, textWidth_ = 0, textHeight_ = 0, buttonsTop_ = 0;
    Window window_ = None;
    std::unique_ptr<PixelWriter> writer_;
};

void BoxWindow::Layout(const std::string& caption)
{
    SIZE line = font_.Measure(text_);
    textWidth_ = std::min(MaxTextWidth, static_cast<int>(line.cx) + 4);
    if (text_.find('\n') != std::string::npos)
        textWidth_ = MaxTextWidth;
    textHeight_ = std::max(font_.WrappedHeight(text_, textWidth_), static_cast<int>(line.cy));
    const int textLeft = Margin + (hasIcon_ ? IconSize + Margin : 0);
    const int row = static_cast<int>(buttons_.size()) * (ButtonWidth + ButtonGap) - ButtonGap;
    // Wide enough for the window manager to show the whole title as well.
    const int title = static_cast<int>(UiFont(TitleFontHeight, true).Measure(caption).cx) + TitleBarAllowance;
    width_ = std::max({textLeft + textWidth_ + Margin, row + 2 * Margin, 180, title});
    const int body = std::max(hasIcon_ ? IconSize : 0, textHeight_);
    buttonsTop_ = Margin + body + 2 * Margin;
    height_ = buttonsTop_ + ButtonHeight + Margin;
}

void BoxWindow::Create(HWND owner, const std::string& caption)
{
    Display* d = c_.display();
    const Atoms& atoms = c_.atoms();
    // Centred on the owner when it is on screen, else on the screen.
    SIZE screen = c_.ScreenSize();
    RECT area{0, 0, screen.cx, screen.cy};
    TopLevel* ownerWindow = owner ? c_.Find(owner) : nullptr;
    XWindowAttributes at{};
    Window child;
    int ox, oy;
    if (ownerWindow != nullptr && IsWindowVisible(owner) && !IsIconic(owner) &&
        XGetWindowAttributes(d, ownerWindow->xid(), &at) &&
        XTranslateCoordinates(d, ownerWindow->xid(), c_.root(), 0, 0, &ox, &oy, &child))
        area = RECT{ox, oy, ox + at.width, oy + at.height};
    int x = std::clamp(static_cast<int>((area.left + area.right - width_) / 2), 0,
                       std::max(0, static_cast<int>(screen.cx) - width_));
    int y = std::clamp(static_cast<int>((area.top + area.bottom - height_) / 2), 0,
                       std::max(0, static_cast<int>(screen.cy) - height_));
    XSetWindowAttributes a{};
    a.background_pixel = 0xECE9D8;
    a.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask |
        FocusChangeMask | PropertyChangeMask;
    window_ = XCreateWindow(d, c_.root(), x, y, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0,
                            c_.depth(), InputOutput, c_.visual(), CWBackPixel | CWEventMask, &a);
    auto title = reinterpret_cast<const unsigned char*>(caption.data());
    XChangeProperty(d, window_, atoms._NET_WM_NAME, atoms.UTF8_STRING, 8, PropModeReplace, title,
                    static_cast<int>(caption.size()));
    XChangeProperty(d, window_, XA_WM_NAME, atoms.UTF8_STRING, 8, PropModeReplace, title,
                    static_cast<int>(caption.size()));
    // A dialog of its owner (without one, of the program's whole group), modal
    // like every box here, with a frame that can be moved and closed only.
    Atom kind = atoms._NET_WM_WINDOW_TYPE_DIALOG;
    XChangeProperty(d, window_, atoms._NET_WM_WINDOW_TYPE, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&kind), 1);
    XSetTransientForHint(d, window_, ownerWindow != nullptr ? ownerWindow->xid() : c_.root());
    Atom modal = atoms._NET_WM_STATE_MODAL;
    XChangeProperty(d, window_, atoms._NET_WM_STATE, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&modal), 1);
    SetFrameHints(d, atoms, window_, FrameFunctions{});
    c_.SetClientHints(window_);
    XWMHints* hints = XAllocWMHints();
    hints->flags = InputHint | StateHint | WindowGroupHint;
    hints->input = True;
    hints->initial_state = NormalState;
    hints->window_group = c_.Leader();
    XSetWMHints(d, window_, hints);
    XFree(hints);
    Atom protocols[] = {atoms.WM_DELETE_WINDOW};
    XSetWMProtocols(d, window_, protocols, 1);
    XSizeHints* size = XAllocSizeHints();
    size->flags = USPosition | PPosition | PMinSize | PMaxSize;
    size->x = x;
    size->y = y;
    size->min_width = size->max_width = width_;
    size->min_height = size->max_height = height_;
    XSetWMNormalHints(d, window_, size);
    XFree(size);
    SetClassHint(d, window_, "ZorvanMessageBox");
    writer_ = std::make_unique<PixelWriter>(c_, window_, c_.visual(), c_.depth());
    c_.Register(window_, this);
    XMapRaised(d, window_);
}

void BoxWindow::DrawIcon(Canvas& canvas)
{
    const UINT icon = type_ & 0xF0;
    const COLORREF disc = icon == MB_ICONERROR ? RGB(208, 32, 32)
        : icon == MB_ICONEXCLAMATION           ? RGB(224, 176, 0)
                                               : RGB(48, 112, 192);
    const char* mark = icon == MB_ICONERROR ? "×"
        : icon == MB_ICONQUESTION           ? "?"
        : icon == MB_ICONEXCLAMATION        ? "!"
                                            : "i";
    const int cx = Margin + IconSize / 2, cy = Margin + IconSize / 2;
    for (int y = 0; y < IconSize; ++y)
        for (int x = 0; x < IconSize; ++x) {
            const int dx = 2 * x + 1 - IconSize, dy = 2 * y + 1 - IconSize;
            if (dx * dx + dy * dy <= IconSize * IconSize)
                canvas.Fill(cx - IconSize / 2 + x, cy - IconSize / 2 + y, 1, 1, disc);
        }
    canvas.Text(glyphFont_.get(), mark, RECT{Margin, Margin, Margin + IconSize, Margin + IconSize},
                DT_SINGLELINE | DT_CENTER | DT_VCENTER, RGB(255, 255, 255));
}

void BoxWindow::Draw()
{
    Canvas canvas(width_, height_);
    canvas.Fill(0, 0, width_, height_, Face);
    if (hasIcon_)
        DrawIcon(canvas);
    const int textLeft = Margin + (hasIcon_ ? IconSize + Margin : 0);
    const int body = std::max(hasIcon_ ? IconSize : 0, textHeight_);
    const int textTop = Margin + (body - textHeight_) / 2;
    canvas.Text(font_.get(), text_, RECT{textLeft, textTop, textLeft + textWidth_, textTop + textHeight_},
                DT_WORDBREAK | DT_EXPANDTABS, RGB(0, 0, 0));
    const int row = static_cast<int>(buttons_.size()) * (ButtonWidth + ButtonGap) - ButtonGap;
    for (size_t i = 0; i < buttons_.size(); ++i) {
        const int bx = (width_ - row) / 2 + static_cast<int>(i) * (ButtonWidth + ButtonGap);
        const bool down = pressed_ == static_cast<int>(i);
        const bool focused = focus_ == static_cast<int>(i);
        canvas.Fill(bx, buttonsTop_, ButtonWidth, ButtonHeight, down ? RGB(220, 216, 200) : RGB(244, 242, 232));
        canvas.Frame(bx, buttonsTop_, ButtonWidth, ButtonHeight, focused ? RGB(49, 106, 197) : RGB(112, 112, 112));
        if (focused)
            canvas.Frame(bx + 1, buttonsTop_ + 1, ButtonWidth - 2, ButtonHeight - 2, RGB(49, 106, 197));
        canvas.Text(font_.get(), WithoutMnemonic(Label(buttons_[i])),
                    RECT{bx, buttonsTop_ + (down ? 1 : 0), bx + ButtonWidth, buttonsTop_ + ButtonHeight},
                    DT_SINGLELINE | DT_CENTER | DT_VCENTER, RGB(0, 0, 0));
    }
    Surface& s = canvas.surface();
    std::lock_guard<std::mutex> lock(s.mutex);
    writer_->Put(s.pixels.data(), s.width, 0, 0, 0, 0, s.width, s.height);
}

int BoxWindow::ButtonAt(int x, int y) const
{
    const int row = static_cast<int>(buttons_.size()) * (ButtonWidth + ButtonGap) - ButtonGap;
    if (y < buttonsTop_ || y >= buttonsTop_ + ButtonHeight)
        return -1;
    for (size_t i = 0; i < buttons_.size(); ++i) {
        const int bx = (width_ - row) / 2 + static_cast<int>(i) * (ButtonWidth + ButtonGap);
        if (x >= bx && x < bx + ButtonWidth)
            return static_cast<int>(i);
    }
    return -1;
}

void BoxWindow::Handle(XEvent& e)
{
    const int count = static_cast<int>(buttons_.size());
    switch (e.type) {
    case Expose:
        if (e.xexpose.count == 0)
            Draw();
        break;
    case PropertyNotify:
        // A window manager that offers to minimise every window (the hints say
        // not to) would hide the box while it still holds the program's input.
        if (e.xproperty.atom == c_.atoms().WM_STATE && c_.WmState(window_) == IconicState)
            XMapRaised(c_.display(), window_);
        break;
    case MapNotify:
        // The box takes the keyboard, as a dialog does when it opens.
        XSetInputFocus(c_.display(), window_, RevertToParent, CurrentTime);
        break;
    case ClientMessage:
        if (e.xclient.message_type == c_.atoms().WM_PROTOCOLS &&
            static_cast<Atom>(e.xclient.data.l[0]) == c_.atoms().WM_DELETE_WINDOW && CancelAnswer() != 0)
            result_ = CancelAnswer();
        break;
    case KeyPress:
        switch (XLookupKeysym(&e.xkey, 0)) {
        case XK_Return:
        case XK_KP_Enter:
        case XK_space:
            result_ = buttons_[static_cast<size_t>(focus_)];
            break;
        case XK_Escape:
            if (CancelAnswer() != 0)
                result_ = CancelAnswer();
            break;
        case XK_Tab:
        case XK_Right:
            focus_ = (e.xkey.state & ShiftMask) ? (focus_ + count - 1) % count : (focus_ + 1) % count;
            Draw();
            break;
        case XK_ISO_Left_Tab:
        case XK_Left:
            focus_ = (focus_ + count - 1) % count;
            Draw();
            break;
        default:
            break;
        }
        break;
    case ButtonPress:
        if (e.xbutton.button == 1 && (pressed_ = ButtonAt(e.xbutton.x, e.xbutton.y)) >= 0) {
            focus_ = pressed_;
            Draw();
        }
        break;
    case ButtonRelease:
        if (e.xbutton.button == 1 && pressed_ >= 0) {
            const int at = ButtonAt(e.xbutton.x, e.xbutton.y);
            if (at == pressed_)
                result_ = buttons_[static_cast<size_t>(at)];
            pressed_ = -1;
            Draw();
        }
        break;
    default:
        break;
    }
}

}  // namespace

int RunMessageBox(Connection& c, HWND owner, const std::string& text, const std::string& caption, UINT type,
                  ModalLoop& loop)
{
    BoxWindow box(c, owner, text, caption, type);
    XFlush(c.display());
    bool ended = loop.Run([&] { return box.Done(); }, -1);
    return ended && box.Done() ? box.Result() : DefaultBoxButton(type);
}

}  // namespace win32::gui::x11
