// The menu as the user drives it: a stack of open levels (the menu and the
// submenus cascaded from it), each an override-redirect window. The pointer and
// keyboard are grabbed to the first level, so every event comes to us with
// root coordinates, and a press outside every level dismisses the menu.
#include "platform/gui/x11/PopupMenu.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/gui/MessageQueue.h"
#include "platform/gui/x11/Canvas.h"
#include "platform/gui/x11/Connection.h"
#include "platform/gui/x11/PixelWriter.h"

namespace win32::gui::x11 {

namespace {

constexpr int ItemHeight = 20;
constexpr int SeparatorHeight = 8;
constexpr int Border = 3;
constexpr int TextLeft = 22;
constexpr int GrabTries = 50;
constexpr COLORREF Face = RGB(236, 233, 216), Highlight = RGB(49, 106, 197), Gray = RGB(128, 128, 128);

bool Chooseable(const MenuItemView& item)
{
    return !item.separator() && item.submenu.empty() && !item.grayed();
}

struct Level {
    const std::vector<MenuItemView>* items = nullptr;
    Window window = None;
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<int> tops;  // each item's top within the window
    int hot = -1;
    std::unique_ptr<PixelWriter> writer;
    int ItemAt(int localY) const
    {
        for (size_t i = 0; i < items->size(); ++i) {
            int h = (*items)[i].separator() ? SeparatorHeight : ItemHeight;
            if (localY >= tops[i] && localY < tops[i] + h)
                return static_cast<int>(i);
        }
        return -1;
    }
    bool Contains(int rx, int ry) const { return rx >= x && rx < x + width && ry >= y && ry < y + height; }
};

class MenuSession : public EventTarget {
public:
    MenuSession(Connection& c, const MenuSnapshot& menu, POINT at) : c_(c), font_(12)
    {
        Open(&menu.items, at.x, at.y, -1);
        Grab();
    }
    ~MenuSession() override
    {
        Display* d = c_.display();
        XUngrabPointer(d, CurrentTime);
        XUngrabKeyboard(d, CurrentTime);
        while (!levels_.empty())
            CloseDeepest();
        XFlush(d);
    }
    MenuSession(const MenuSession&) = delete;
    MenuSession& operator=(const MenuSession&) = delete;

    bool Done() const { return done_; }
    UINT Result() const { return result_; }
    bool Modal() const override { return true; }
    void Handle(XEvent& e) override;

private:
    void Open(const std::vector<MenuItemView>* items, int x, int y, int parentRight);
    void CloseDeepest();
    void Grab();
    void Draw(Level& level);
    void SetHot(size_t depth, int item);
    void OpenSubmenu(size_t depth, bool highlightFirst);
    void Key(KeySym symbol);
    void Step(int direction);
    void Finish(UINT id)
    {
        result_ = id;
        done_ = true;
    }
    // The deepest level under a root position, or -1.
    int LevelAt(int rx, int ry) const
    {
        for (int i = static_cast<int>(levels_.size()) - 1; i >= 0; --i)
            if (levels_[static_cast<size_t>(i)]->Contains(rx, ry))
                return i;
        return -1;
    }

    Connection& c_;
    UiFont font_;
    std::vector<std::unique_ptr<Level>> levels_;
    bool done_ = false;
    UINT result_ = 0;
    bool armed_ = false;  // a press or a move inside since opening: a release may choose
};

void MenuSession::Open(const std::vector<MenuItemView>* items, int x, int y, int parentLeft)
{
    auto level = std::make_unique<Level>();
    level->items = items;
    int textWidth = 60, acceleratorWidth = 0;
    int top = Border;
    for (const MenuItemView& item : *items) {
        level->tops.push_back(top);
        top += item.separator() ? SeparatorHeight : ItemHeight;
        std::string accelerator;
        std::string label = ShownLabel(item.text, &accelerator);
        textWidth = std::max(textWidth, static_cast<int>(font_.Measure(label).cx));
        if (!accelerator.empty())
            acceleratorWidth = std::max(acceleratorWidth, static_cast<int>(font_.Measure(accelerator).cx) + 16);
    }
    level->width = TextLeft + textWidth + acceleratorWidth + 24 + Border;
    level->height = top + Border;
    // Kept on the screen: opened to the left or upwards where it would not fit.
    const SIZE screen = c_.ScreenSize();
    if (x + level->width > screen.cx)
        x = parentLeft >= 0 ? parentLeft - level->width + Border : x - level->width;
    if (y + level->height > screen.cy)
        y = parentLeft >= 0 ? static_cast<int>(screen.cy) - level->height : y - level->height;
    level->x = std::max(0, x);
    level->y = std::max(0, y);
    Display* d = c_.display();
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.save_under = True;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
    level->window = XCreateWindow(d, c_.root(), level->x, level->y, static_cast<unsigned>(level->width),
                                  static_cast<unsigned>(level->height), 0, c_.depth(), InputOutput, c_.visual(),
                                  CWOverrideRedirect | CWSaveUnder | CWEventMask, &a);
    SetClassHint(d, level->window, "ZorvanMenu");
    Atom type = c_.atoms()._NET_WM_WINDOW_TYPE_POPUP_MENU;
    XChangeProperty(d, level->window, c_.atoms()._NET_WM_WINDOW_TYPE, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&type), 1);
    level->writer = std::make_unique<PixelWriter>(c_, level->window, c_.visual(), c_.depth());
    c_.Register(level->window, this);
    XMapRaised(d, level->window);
    levels_.push_back(std::move(level));
    Draw(*levels_.back());
}

void MenuSession::CloseDeepest()
{
    std::unique_ptr<Level> level = std::move(levels_.back());
    levels_.pop_back();
    c_.Unregister(level->window);
    level->writer.reset();
    XDestroyWindow(c_.display(), level->window);
}

void MenuSession::Grab()
{
    Display* d = c_.display();
    const Window w = levels_.front()->window;
    // The click that opened the menu may still hold the pointer for a moment.
    for (int i = 0; i < GrabTries; ++i) {
        int pointer = XGrabPointer(d, w, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                                   GrabModeAsync, None, None, CurrentTime);
        int keyboard = XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (pointer == GrabSuccess && keyboard == GrabSuccess)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
}

void MenuSession::Draw(Level& level)
{
    Canvas canvas(level.width, level.height);
    canvas.Fill(0, 0, level.width, level.height, Face);
    canvas.Frame(0, 0, level.width, level.height, RGB(64, 64, 64));
    canvas.Fill(1, 1, level.width - 2, 1, RGB(255, 255, 255));
    canvas.Fill(1, 1, 1, level.height - 2, RGB(255, 255, 255));
    canvas.Fill(1, level.height - 2, level.width - 2, 1, Gray);
    canvas.Fill(level.width - 2, 1, 1, level.height - 2, Gray);
    for (size_t i = 0; i < level.items->size(); ++i) {
        const MenuItemView& item = (*level.items)[i];
        const int top = level.tops[i];
        if (item.separator()) {
            canvas.Fill(Border + 1, top + 3, level.width - 2 * Border - 2, 1, Gray);
            canvas.Fill(Border + 1, top + 4, level.width - 2 * Border - 2, 1, RGB(255, 255, 255));
            continue;
        }
        const bool hot = static_cast<int>(i) == level.hot;
        if (hot)
            canvas.Fill(Border, top, level.width - 2 * Border, ItemHeight, Highlight);
        const COLORREF ink = item.grayed() ? Gray : hot ? RGB(255, 255, 255) : RGB(0, 0, 0);
        if (item.checked()) {
            // A check mark in the left gutter.
            for (int k = 0; k < 3; ++k)
                canvas.Fill(8 + k, top + 9 + k, 1, 3, ink);
            for (int k = 0; k < 5; ++k)
                canvas.Fill(11 + k, top + 11 - k, 1, 3, ink);
        }
        std::string accelerator;
        std::string label = ShownLabel(item.text, &accelerator);
        canvas.Text(font_.get(), label, RECT{TextLeft, top, level.width - 20, top + ItemHeight},
                    DT_SINGLELINE | DT_VCENTER, ink);
        if (!accelerator.empty())
            canvas.Text(font_.get(), accelerator, RECT{TextLeft, top, level.width - 20, top + ItemHeight},
                        DT_SINGLELINE | DT_VCENTER | DT_RIGHT, ink);
        if (!item.submenu.empty()) {
            const int ax = level.width - 14, ay = top + ItemHeight / 2;
            for (int k = 0; k < 4; ++k)
                canvas.Fill(ax + k, ay - 3 + k, 1, 7 - 2 * k, ink);
        }
    }
    Surface& s = canvas.surface();
    std::lock_guard<std::mutex> lock(s.mutex);
    level.writer->Put(s.pixels.data(), s.width, 0, 0, 0, 0, s.width, s.height);
}

void MenuSession::SetHot(size_t depth, int item)
{
    Level& level = *levels_[depth];
    if (level.hot == item)
        return;
    level.hot = item;
    Draw(level);
}

void MenuSession::OpenSubmenu(size_t depth, bool highlightFirst)
{
    while (levels_.size() > depth + 1)
        CloseDeepest();
    Level& level = *levels_[depth];
    if (level.hot < 0)
        return;
    const MenuItemView& item = (*level.items)[static_cast<size_t>(level.hot)];
    if (item.submenu.empty() || item.grayed())
        return;
    Open(&item.submenu, level.x + level.width - Border, level.y + level.tops[static_cast<size_t>(level.hot)] - Border,
         level.x);
    if (highlightFirst)
        Step(1);
}

void MenuSession::Step(int direction)
{
    Level& level = *levels_.back();
    const int count = static_cast<int>(level.items->size());
    int at = level.hot;
    for (int n = 0; n < count; ++n) {
        at = at < 0 ? (direction > 0 ? 0 : count - 1) : (at + direction + count) % count;
        if (!(*level.items)[static_cast<size_t>(at)].separator()) {
            SetHot(levels_.size() - 1, at);
            return;
        }
    }
}

void MenuSession::Key(KeySym symbol)
{
    const size_t depth = levels_.size() - 1;
    Level& level = *levels_.back();
    const MenuItemView* hot = level.hot >= 0 ? &(*level.items)[static_cast<size_t>(level.hot)] : nullptr;
    switch (symbol) {
    case XK_Down:
    case XK_KP_Down:
        Step(1);
        break;
    case XK_Up:
    case XK_KP_Up:
        Step(-1);
        break;
    case XK_Right:
    case XK_KP_Right:
        if (hot && !hot->submenu.empty())
            OpenSubmenu(depth, true);
        break;
    case XK_Return:
    case XK_KP_Enter:
        if (hot && !hot->submenu.empty())
            OpenSubmenu(depth, true);
        else if (hot && Chooseable(*hot))
            Finish(hot->id);
        break;
    case XK_Left:
    case XK_KP_Left:
        if (depth > 0)
            CloseDeepest();
        break;
    case XK_Escape:
        if (depth > 0)
            CloseDeepest();
        else
            Finish(0);
        break;
    default:
        break;
    }
}

void MenuSession::Handle(XEvent& e)
{
    switch (e.type) {
    case Expose:
        for (auto& level : levels_)
            if (level->window == e.xexpose.window && e.xexpose.count == 0)
                Draw(*level);
        break;
    case KeyPress:
        Key(XLookupKeysym(&e.xkey, 0));
        break;
    case MotionNotify: {
        const int rx = e.xmotion.x_root, ry = e.xmotion.y_root;
        const int depth = LevelAt(rx, ry);
        if (depth < 0)
            break;
        Level& level = *levels_[static_cast<size_t>(depth)];
        const int item = level.ItemAt(ry - level.y);
        armed_ = true;
        if (item < 0 || (*level.items)[static_cast<size_t>(item)].separator())
            break;
        if (item == level.hot && static_cast<size_t>(depth) + 1 < levels_.size())
            break;  // its submenu is open already
        SetHot(static_cast<size_t>(depth), item);
        OpenSubmenu(static_cast<size_t>(depth), false);
        break;
    }
    case ButtonPress:
        if (LevelAt(e.xbutton.x_root, e.xbutton.y_root) < 0)
            Finish(0);  // a click outside every level dismisses
        else
            armed_ = true;
        break;
    case ButtonRelease: {
        const int depth = LevelAt(e.xbutton.x_root, e.xbutton.y_root);
        if (depth < 0 || !armed_ || e.xbutton.button > 3)
            break;
        Level& level = *levels_[static_cast<size_t>(depth)];
        const int item = level.ItemAt(e.xbutton.y_root - level.y);
        if (item >= 0 && Chooseable((*level.items)[static_cast<size_t>(item)]))
            Finish((*level.items)[static_cast<size_t>(item)].id);
        break;
    }
    default:
        break;
    }
}

}  // namespace

UINT RunPopupMenu(Connection& c, const MenuSnapshot& menu, UINT, POINT at, HWND, ModalLoop& loop)
{
    MenuSession session(c, menu, at);
    c.PushModal(&session);
    XFlush(c.display());
    bool ended = loop.Run([&] { return session.Done(); }, -1);
    c.PopModal(&session);
    return ended ? session.Result() : 0;
}

}  // namespace win32::gui::x11
