#include "platform/gui/x11/TopLevel.h"

#include <X11/Xatom.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/gui/Icons.h"
#include "platform/gui/Input.h"
#include "platform/gui/WindowState.h"
#include "platform/gui/x11/InputMethod.h"

namespace win32::gui::x11 {

namespace {

constexpr long WindowEvents = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
    PointerMotionMask | StructureNotifyMask | FocusChangeMask | PropertyChangeMask;
constexpr int RepeatDelayMs = 400;
constexpr int IconSizes[] = {16, 24, 32, 48, 64};
constexpr int RepeatEveryMs = 50;

struct Snapshot {
    DWORD style = 0;
    UINT classStyle = 0;
    std::string title;
    std::string className;
    int clientWidth = 0;
    int clientHeight = 0;
    RECT outer{};
    HICON icon = nullptr;
    bool visible = false;
    bool minimized = false;
    ScrollState bar;
    std::shared_ptr<Surface> surface;
};

bool Take(HWND hwnd, Snapshot* s)
{
    std::lock_guard<std::mutex> lock(User().mutex);
    auto w = FindWindowLocked(hwnd);
    if (!w)
        return false;
    s->style = w->style;
    s->classStyle = w->cls->style;
    s->title = w->title;
    s->className = w->cls->name;
    s->clientWidth = w->clientWidth;
    s->clientHeight = w->clientHeight;
    s->outer = w->outer;
    s->icon = w->bigIcon ? w->bigIcon : w->smallIcon;
    s->visible = w->visible;
    s->minimized = w->minimized;
    s->bar = w->scroll[SB_VERT];
    s->surface = w->surface;
    return true;
}

ScrollState BarState(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(User().mutex);
    auto w = FindWindowLocked(hwnd);
    return w ? w->scroll[SB_VERT] : ScrollState{};
}

WPARAM KeyFlags(unsigned state, int button, bool press)
{
    WPARAM flags = 0;
    bool left = state & Button1Mask, middle = state & Button2Mask, right = state & Button3Mask;
    if (button == 1)
        left = press;
    if (button == 2)
        middle = press;
    if (button == 3)
        right = press;
    flags |= left ? 0x0001 : 0;
    flags |= right ? 0x0002 : 0;
    flags |= (state & ShiftMask) ? 0x0004 : 0;
    flags |= (state & ControlMask) ? 0x0008 : 0;
    flags |= middle ? 0x0010 : 0;
    return flags;
}

}  // namespace

TopLevel::TopLevel(Connection& c, HWND hwnd) : c_(c), hwnd_(hwnd)
{
    Snapshot s;
    Take(hwnd, &s);
    hasBar_ = (s.style & WS_VSCROLL) != 0;
    dblclks_ = (s.classStyle & CS_DBLCLKS) != 0;
    clientWidth_ = s.clientWidth;
    clientHeight_ = s.clientHeight;
    style_ = s.style;
    Display* d = c.display();
    XSetWindowAttributes a{};
    a.background_pixmap = None;  // the program paints everything: no flash of another colour
    a.bit_gravity = NorthWestGravity;
    a.event_mask = WindowEvents;
    a.colormap = DefaultColormap(d, c.screen());
    const unsigned width = static_cast<unsigned>(std::max(1, clientWidth_ + (hasBar_ ? BarWidth : 0)));
    const unsigned height = static_cast<unsigned>(std::max(1, clientHeight_));
    window_ = XCreateWindow(d, c.root(), s.outer.left, s.outer.top, width, height, 0, c.depth(), InputOutput,
                            c.visual(), CWBackPixmap | CWBitGravity | CWEventMask | CWColormap, &a);
    Atom protocols[] = {c.atoms().WM_DELETE_WINDOW};
    XSetWMProtocols(d, window_, protocols, 1);
    c.SetClientHints(window_);
    // The program's class, whatever the window's own: the desktop entry finds the program's windows by it.
    SetClassHint(d, window_, ProgramClass().c_str());
    long wanted = c.Input().Attach(window_);
    if (wanted != 0)
        XSelectInput(d, window_, WindowEvents | wanted);
    writer_ = std::make_unique<PixelWriter>(c, window_, c.visual(), c.depth());
    SetHints(s.style, s.title, s.className);
    SetIcon(s.icon);
    c.Register(window_, this);
}

TopLevel::~TopLevel()
{
    c_.Cancel(this);
    c_.Unregister(window_);
    c_.Input().Detach(window_);
    writer_.reset();
    XDestroyWindow(c_.display(), window_);
    XFlush(c_.display());
}

void TopLevel::SetHints(DWORD style, const std::string& title, const std::string&)
{
    Display* d = c_.display();
    const Atoms& atoms = c_.atoms();
    title_ = title;
    auto text = reinterpret_cast<const unsigned char*>(title.data());
    XChangeProperty(d, window_, atoms._NET_WM_NAME, atoms.UTF8_STRING, 8, PropModeReplace, text,
                    static_cast<int>(title.size()));
    XChangeProperty(d, window_, XA_WM_NAME, atoms.UTF8_STRING, 8, PropModeReplace, text,
                    static_cast<int>(title.size()));
    // The frame offers only what the style has: no minimise or maximise button without the box styles.
    SetFrameHints(
        d, atoms, window_,
        FrameFunctions{(style & WS_THICKFRAME) != 0, (style & WS_MINIMIZEBOX) != 0, (style & WS_MAXIMIZEBOX) != 0});
    XSizeHints* size = XAllocSizeHints();
    size->flags = PPosition | PSize;
    if (!(style & WS_THICKFRAME)) {
        size->flags |= PMinSize | PMaxSize;
        size->min_width = size->max_width = clientWidth_ + (hasBar_ ? BarWidth : 0);
        size->min_height = size->max_height = clientHeight_;
    } else {
        size->flags |= PMinSize;
        size->min_width = hasBar_ ? BarWidth + 8 : 8;
        size->min_height = hasBar_ ? 2 * BarWidth + 8 : 8;
    }
    XSetWMNormalHints(d, window_, size);
    XFree(size);
    style_ = style;
}

void TopLevel::SetIcon(HICON icon)
{
    icon_ = icon;
    auto picture = FindIcon(icon);
    if (!picture || picture->width <= 0) {
        XDeleteProperty(c_.display(), window_, c_.atoms()._NET_WM_ICON);
        return;
    }
    // Several sizes, so that a task bar, a switcher and a title bar each take one
    // that needs no scaling of their own; pixel art stays crisp.
    std::vector<long> data;
    for (int size : IconSizes) {
        const IconObject scaled = NearestScaledIcon(*picture, size);
        data.push_back(scaled.width);
        data.push_back(scaled.height);
        for (std::uint32_t p : scaled.pixels)
            data.push_back(static_cast<long>(p));
    }
    XChangeProperty(c_.display(), window_, c_.atoms()._NET_WM_ICON, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
}

void TopLevel::Sync()
{
    Snapshot s;
    if (!Take(hwnd_, &s))
        return;
    if (s.title != title_ || s.style != style_)
        SetHints(s.style, s.title, s.className);
    if (s.icon != icon_)
        SetIcon(s.icon);
    if (s.clientWidth != clientWidth_ || s.clientHeight != clientHeight_) {
        clientWidth_ = s.clientWidth;
        clientHeight_ = s.clientHeight;
        SetHints(s.style, s.title, s.className);
        XResizeWindow(c_.display(), window_,
                      static_cast<unsigned>(std::max(1, clientWidth_ + (hasBar_ ? BarWidth : 0))),
                      static_cast<unsigned>(std::max(1, clientHeight_)));
    }
    DrawScrollBar();
}

void TopLevel::SyncShown()
{
    Snapshot s;
    if (!Take(hwnd_, &s))
        return;
    Display* d = c_.display();
    if (s.visible && !mapped_) {
        XWMHints* hints = XAllocWMHints();
        hints->flags = InputHint | StateHint | WindowGroupHint;
        hints->input = True;
        hints->initial_state = s.minimized ? IconicState : NormalState;
        hints->window_group = c_.Leader();
        XSetWMHints(d, window_, hints);
        XFree(hints);
        XMapWindow(d, window_);
        mapped_ = true;
        iconic_ = s.minimized;
    } else if (!s.visible && mapped_) {
        XWithdrawWindow(d, window_, c_.screen());
        mapped_ = false;
        iconic_ = false;
    } else if (s.visible && s.minimized && !iconic_) {
        XIconifyWindow(d, window_, c_.screen());
    } else if (s.visible && !s.minimized && iconic_) {
        XMapRaised(d, window_);
    }
}

void TopLevel::Present(const RECT* area)
{
    std::shared_ptr<Surface> surface;
    {
        std::lock_guard<std::mutex> lock(User().mutex);
        auto w = FindWindowLocked(hwnd_);
        if (!w || !w->visible)
            return;
        surface = w->surface;
    }
    if (!surface)
        return;
    std::lock_guard<std::mutex> lock(surface->mutex);
    RECT r = area ? *area : RECT{0, 0, surface->width, surface->height};
    if (!ClipRect(r, std::min(surface->width, clientWidth_), std::min(surface->height, clientHeight_)))
        return;
    writer_->Put(surface->pixels.data(), surface->width, r.left, r.top, r.left, r.top, r.right - r.left,
                 r.bottom - r.top);
}

void TopLevel::Activate()
{
    Display* d = c_.display();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = c_.atoms()._NET_ACTIVE_WINDOW;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // from an application
    e.xclient.data.l[1] = static_cast<long>(c_.LastTime());
    XSendEvent(d, c_.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XRaiseWindow(d, window_);
}

void TopLevel::DrawScrollBar()
{
    if (!hasBar_ || clientHeight_ <= 0)
        return;
    BarLayout bar = LayOutBar(BarState(hwnd_), BarWidth, clientHeight_);
    DrawBar(bar, pressed_, barPixels_);
    writer_->Put(barPixels_.data(), BarWidth, 0, 0, clientWidth_, 0, BarWidth, clientHeight_);
}

void TopLevel::Handle(XEvent& e)
{
    switch (e.type) {
    case Expose: {
        RECT r{e.xexpose.x, e.xexpose.y, e.xexpose.x + e.xexpose.width, e.xexpose.y + e.xexpose.height};
        if (r.left < clientWidth_)
            InvalidateRect(hwnd_, &r, FALSE);
        if (r.right > clientWidth_ && e.xexpose.count == 0)
            DrawScrollBar();
        break;
    }
    case ConfigureNotify:
        OnConfigure(e.xconfigure);
        break;
    case PropertyNotify:
        if (e.xproperty.atom == c_.atoms().WM_STATE)
            OnState();
        break;
    case ClientMessage:
        if (e.xclient.message_type == c_.atoms().WM_PROTOCOLS &&
            static_cast<Atom>(e.xclient.data.l[0]) == c_.atoms().WM_DELETE_WINDOW && !c_.InputBlocked(this))
            UserClose(hwnd_);
        break;
    case FocusIn:
        c_.Input().Focus(window_, true);
        break;
    case FocusOut:
        c_.Input().Focus(window_, false);
        break;
    case KeyPress: {
        if (c_.InputBlocked(this))
            break;
        InputMethod::Key key = c_.Input().Press(e.xkey);
        if (key.virtualKey != 0 || !key.text.empty())
            UserKeyDown(hwnd_, key.virtualKey, key.text, InputStamp{MessageTime(), c_.LastPointer()});
        break;
    }
    case KeyRelease: {
        if (c_.InputBlocked(this))
            break;
        int vk = InputMethod::VirtualKey(XLookupKeysym(&e.xkey, 0));
        if (vk != 0)
            UserKeyUp(hwnd_, vk, InputStamp{MessageTime(), c_.LastPointer()});
        break;
    }
    case ButtonPress:
        OnButton(e.xbutton, true);
        break;
    case ButtonRelease:
        OnButton(e.xbutton, false);
        break;
    case MotionNotify:
        OnMotion(e.xmotion);
        break;
    default:
        break;
    }
}

void TopLevel::OnConfigure(XConfigureEvent& e)
{
    if (e.send_event) {
        // The window manager tells where the window stands on the screen.
        std::lock_guard<std::mutex> lock(User().mutex);
        if (auto w = FindWindowLocked(hwnd_)) {
            const int ow = w->outer.right - w->outer.left, oh = w->outer.bottom - w->outer.top;
            w->outer = RECT{e.x, e.y, e.x + ow, e.y + oh};
        }
    }
    const int cw = std::max(0, e.width - (hasBar_ ? BarWidth : 0));
    const int ch = e.height;
    if (cw == clientWidth_ && ch == clientHeight_)
        return;
    clientWidth_ = cw;
    clientHeight_ = ch;
    UserResize(hwnd_, cw, ch);
    DrawScrollBar();
}

void TopLevel::OnState()
{
    const long state = c_.WmState(window_);
    if (state == IconicState && !iconic_) {
        iconic_ = true;
        UserIconify(hwnd_);
    } else if (state == NormalState && iconic_) {
        iconic_ = false;
        UserRestore(hwnd_);
    }
}

void TopLevel::OnButton(XButtonEvent& e, bool press)
{
    if (c_.InputBlocked(this))
        return;
    const int button = static_cast<int>(e.button);
    if (!press && pressed_ != BarPart::Nowhere && button == 1) {
        if (pressed_ == BarPart::Thumb)
            UserThumb(hwnd_, dragPos_, true);
        StopBar();
        return;
    }
    if (button == 4 || button == 5) {
        if (press && hasBar_)
            UserWheel(hwnd_, button == 4 ? -1 : 1);
        return;
    }
    if (button < 1 || button > 3)
        return;
    if (hasBar_ && e.x >= clientWidth_) {
        if (press && button == 1)
            BarPress(e.y);
        return;
    }
    static constexpr UINT Down[] = {WM_LBUTTONDOWN, 0x0207, WM_RBUTTONDOWN};
    static constexpr UINT Up[] = {WM_LBUTTONUP, 0x0208, WM_RBUTTONUP};
    static constexpr UINT Double[] = {WM_LBUTTONDBLCLK, 0x0209, WM_RBUTTONDBLCLK};
    UINT message = press ? Down[button - 1] : Up[button - 1];
    if (press && dblclks_ && c_.Clicks().Press(this, button, POINT{e.x_root, e.y_root}, static_cast<DWORD>(e.time)))
        message = Double[button - 1];
    UserMouse(hwnd_, message, e.x, e.y, KeyFlags(e.state, button, press),
              InputStamp{MessageTime(), POINT{e.x_root, e.y_root}});
}

void TopLevel::OnMotion(XMotionEvent& e)
{
    if (pressed_ == BarPart::Thumb) {
        ScrollState s = BarState(hwnd_);
        s.tracking = false;  // the layout of the position before the drag: the offset was taken from it
        s.pos = dragPos_;
        BarLayout bar = LayOutBar(s, BarWidth, clientHeight_);
        int pos = PositionForThumb(s, bar, e.y - dragOffset_);
        if (pos != dragPos_) {
            dragPos_ = pos;
            UserThumb(hwnd_, pos, false);
            DrawScrollBar();
        }
        return;
    }
    if (pressed_ != BarPart::Nowhere) {
        barY_ = e.y;
        return;
    }
    if (c_.InputBlocked(this) || e.x >= clientWidth_)
        return;
    UserMouse(hwnd_, WM_MOUSEMOVE, e.x, e.y, KeyFlags(e.state, 0, false),
              InputStamp{MessageTime(), POINT{e.x_root, e.y_root}});
}

void TopLevel::BarPress(int y)
{
    ScrollState s = BarState(hwnd_);
    BarLayout bar = LayOutBar(s, BarWidth, clientHeight_);
    BarPart part = HitBar(bar, y);
    barY_ = y;
    if (part == BarPart::Nowhere || !bar.active)
        return;
    pressed_ = part;
    if (part == BarPart::Thumb) {
        dragOffset_ = y - bar.thumbTop;
        dragPos_ = s.pos;
        return;
    }
    const int code = part == BarPart::UpArrow ? SB_LINEUP
        : part == BarPart::DownArrow          ? SB_LINEDOWN
        : part == BarPart::PageUp             ? SB_PAGEUP
                                              : SB_PAGEDOWN;
    UserScroll(hwnd_, code);
    DrawScrollBar();
    c_.At(NowMs() + RepeatDelayMs, this, [this, code] { BarRepeat(code); });
}

void TopLevel::BarRepeat(int code)
{
    if (pressed_ == BarPart::Nowhere || pressed_ == BarPart::Thumb)
        return;
    // Held on the track, the paging stops once the thumb has come under the pointer.
    BarPart under = HitBar(LayOutBar(BarState(hwnd_), BarWidth, clientHeight_), barY_);
    if (under == pressed_)
        UserScroll(hwnd_, code);
    c_.At(NowMs() + RepeatEveryMs, this, [this, code] { BarRepeat(code); });
}

void TopLevel::StopBar()
{
    pressed_ = BarPart::Nowhere;
    c_.Cancel(this);
    DrawScrollBar();
}

}  // namespace win32::gui::x11
