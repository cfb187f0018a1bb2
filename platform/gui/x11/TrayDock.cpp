#include "platform/gui/x11/TrayDock.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gui/Input.h"
#include "platform/gui/MessageQueue.h"
#include "platform/gui/NotifyIcon.h"
#include "platform/gui/WindowState.h"
#include "platform/gui/sni/Bus.h"
#include "platform/gui/sni/Item.h"
#include "platform/gui/sni/Watcher.h"
#include "platform/gui/x11/Canvas.h"
#include "platform/gui/x11/Connection.h"
#include "platform/gui/x11/PixelWriter.h"

namespace win32::gui::x11 {

namespace {

constexpr long SystemTrayRequestDock = 0;
constexpr int TipDelayMs = 500;
constexpr int StandInSize = 48;
constexpr COLORREF StandInBackground = RGB(236, 233, 216);

// Premultiplied src over an opaque background pixel.
std::uint32_t Over(std::uint32_t src, std::uint32_t back)
{
    unsigned a = src >> 24;
    auto channel = [&](int shift) {
        unsigned s = (src >> shift) & 0xFF, d = (back >> shift) & 0xFF;
        return (s + d * (255 - a) / 255) & 0xFF;
    };
    return (channel(16) << 16) | (channel(8) << 8) | channel(0);
}

// The tip, drawn by us in a tooltip-type window near the pointer.
class Tooltip {
public:
    Tooltip(Connection& c, const std::string& text, POINT at) : c_(c)
    {
        UiFont font(12);
        SIZE size = font.Measure(text);
        const int w = size.cx + 8, h = size.cy + 6;
        SIZE screen = c.ScreenSize();
        int x = std::clamp(static_cast<int>(at.x) - w / 2, 0, std::max(0, static_cast<int>(screen.cx) - w));
        int y = at.y + 20 + h <= screen.cy ? at.y + 20 : at.y - 8 - h;
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = 0xFFFFE1;
        a.event_mask = ExposureMask;
        window_ =
            XCreateWindow(c.display(), c.root(), x, std::max(0, y), static_cast<unsigned>(w), static_cast<unsigned>(h),
                          0, c.depth(), InputOutput, c.visual(), CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
        Atom type = c.atoms()._NET_WM_WINDOW_TYPE_TOOLTIP;
        XChangeProperty(c.display(), window_, c.atoms()._NET_WM_WINDOW_TYPE, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&type), 1);
        canvas_ = std::make_unique<Canvas>(w, h);
        canvas_->Fill(0, 0, w, h, RGB(255, 255, 225));
        canvas_->Frame(0, 0, w, h, RGB(0, 0, 0));
        canvas_->Text(font.get(), text, RECT{4, 3, w - 4, h - 3}, DT_SINGLELINE, RGB(0, 0, 0));
        writer_ = std::make_unique<PixelWriter>(c, window_, c.visual(), c.depth());
        XMapRaised(c.display(), window_);
        Draw();
    }
    ~Tooltip()
    {
        writer_.reset();
        XDestroyWindow(c_.display(), window_);
    }
    void Draw()
    {
        Surface& s = canvas_->surface();
        std::lock_guard<std::mutex> lock(s.mutex);
        writer_->Put(s.pixels.data(), s.width, 0, 0, 0, 0, s.width, s.height);
    }

private:
    Connection& c_;
    Window window_;
    std::unique_ptr<Canvas> canvas_;
    std::unique_ptr<PixelWriter> writer_;
};

}  // namespace

// One icon: docked in the tray, or in its stand-in window while there is none.
class DockedIcon : public EventTarget {
public:
    DockedIcon(Connection& c, TrayDock& dock, const TrayIcon& icon) : c_(c), dock_(dock), icon_(icon) { Make(); }
    ~DockedIcon() override { Unmake(); }
    DockedIcon(const DockedIcon&) = delete;
    DockedIcon& operator=(const DockedIcon&) = delete;

    void Update(const TrayIcon& icon)
    {
        bool tipChanged = icon.tip != icon_.tip;
        icon_ = icon;
        if (tipChanged)
            SetNames();
        Draw();
    }
    // The tray came, went or changed: a fresh window in the new place.
    void Remake()
    {
        Unmake();
        Make();
    }
    void Handle(XEvent& e) override;

private:
    void Make();
    void Unmake();
    void SetNames();
    void Draw();
    void Post(UINT mouseMessage) { TrayMouse(icon_.hwnd, icon_.id, icon_.callbackMessage, mouseMessage); }
    void HideTip()
    {
        c_.Cancel(this);
        tip_.reset();
    }

    Connection& c_;
    TrayDock& dock_;
    TrayIcon icon_;
    Window window_ = None;
    bool standIn_ = false;
    bool argb_ = false;
    Colormap colormap_ = None;
    int width_ = 0;
    int height_ = 0;
    std::unique_ptr<PixelWriter> writer_;
    std::unique_ptr<Tooltip> tip_;
};

void DockedIcon::Make()
{
    Display* d = c_.display();
    standIn_ = dock_.Manager() == None;
    argb_ = !standIn_ && dock_.TrayVisual() != nullptr;
    Visual* visual = argb_ ? dock_.TrayVisual() : c_.visual();
    const int depth = argb_ ? dock_.TrayDepth() : c_.depth();
    XSetWindowAttributes a{};
    unsigned long mask = CWEventMask | CWBorderPixel;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask |
        LeaveWindowMask | StructureNotifyMask;
    a.border_pixel = 0;
    if (argb_) {
        colormap_ = XCreateColormap(d, c_.root(), visual, AllocNone);
        a.colormap = colormap_;
        a.background_pixel = 0;
        mask |= CWColormap | CWBackPixel;
    } else if (!standIn_) {
        a.background_pixmap = ParentRelative;  // the tray's own background shows through
        mask |= CWBackPixmap;
    } else {
        a.background_pixel = 0xECE9D8;
        mask |= CWBackPixel;
    }
    width_ = height_ = standIn_ ? StandInSize : 24;
    window_ = XCreateWindow(d, c_.root(), 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0, depth,
                            InputOutput, visual, mask, &a);
    XSizeHints* size = XAllocSizeHints();
    size->flags = PMinSize | PBaseSize;
    size->min_width = size->min_height = 16;  // a tray gives a window without size hints a width of 1
    size->base_width = size->base_height = width_;
    if (standIn_) {
        size->flags |= PMaxSize;
        size->min_width = size->max_width = size->min_height = size->max_height = StandInSize;
    }
    XSetWMNormalHints(d, window_, size);
    XFree(size);
    SetClassHint(d, window_, "ZorvanTrayIcon");
    SetNames();
    writer_ = std::make_unique<PixelWriter>(c_, window_, visual, depth);
    c_.Register(window_, this);
    if (standIn_) {
        Atom protocols[] = {c_.atoms().WM_DELETE_WINDOW};
        XSetWMProtocols(d, window_, protocols, 1);
        std::vector<long> data{32, 32};
        for (std::uint32_t p : icon_.picture.pixels)
            data.push_back(static_cast<long>(p));
        if (icon_.picture.pixels.size() == 32 * 32)
            XChangeProperty(d, window_, c_.atoms()._NET_WM_ICON, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()));
        XMapWindow(d, window_);
        return;
    }
    long info[2] = {0, 1};  // XEmbed version 0, XEMBED_MAPPED
    XChangeProperty(d, window_, c_.atoms()._XEMBED_INFO, c_.atoms()._XEMBED_INFO, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(info), 2);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = dock_.Manager();
    e.xclient.message_type = c_.atoms()._NET_SYSTEM_TRAY_OPCODE;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(c_.LastTime());
    e.xclient.data.l[1] = SystemTrayRequestDock;
    e.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(d, dock_.Manager(), False, NoEventMask, &e);
}

void DockedIcon::Unmake()
{
    HideTip();
    if (window_ == None)
        return;
    c_.Unregister(window_);
    writer_.reset();
    XDestroyWindow(c_.display(), window_);
    window_ = None;
    if (colormap_ != None)
        XFreeColormap(c_.display(), colormap_);
    colormap_ = None;
    XFlush(c_.display());
}

void DockedIcon::SetNames()
{
    const std::string& tip = icon_.tip.empty() ? std::string(program_invocation_short_name) : icon_.tip;
    auto text = reinterpret_cast<const unsigned char*>(tip.data());
    XChangeProperty(c_.display(), window_, c_.atoms()._NET_WM_NAME, c_.atoms().UTF8_STRING, 8, PropModeReplace, text,
                    static_cast<int>(tip.size()));
    XChangeProperty(c_.display(), window_, XA_WM_NAME, c_.atoms().UTF8_STRING, 8, PropModeReplace, text,
                    static_cast<int>(tip.size()));
}

void DockedIcon::Draw()
{
    if (window_ == None || width_ <= 0 || height_ <= 0)
        return;
    const int side = std::min(standIn_ ? 32 : width_, standIn_ ? 32 : height_);
    std::vector<std::uint32_t> icon = ScaleIcon(icon_.picture, side);
    std::vector<std::uint32_t> pixels(static_cast<size_t>(width_) * height_, 0);
    if (standIn_) {
        std::fill(pixels.begin(), pixels.end(), 0xECE9D8u);
    } else if (!argb_) {
        // Over what the tray shows behind us: clear to the parent's background, read it back.
        XClearWindow(c_.display(), window_);
        XImage* back = XGetImage(c_.display(), window_, 0, 0, static_cast<unsigned>(width_),
                                 static_cast<unsigned>(height_), AllPlanes, ZPixmap);
        if (back != nullptr) {
            for (int y = 0; y < height_; ++y)
                for (int x = 0; x < width_; ++x)
                    pixels[static_cast<size_t>(y) * width_ + x] =
                        static_cast<std::uint32_t>(XGetPixel(back, x, y)) & 0xFFFFFFu;
            XDestroyImage(back);
        }
    }
    const int ox = (width_ - side) / 2, oy = (height_ - side) / 2;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            std::uint32_t src = icon[static_cast<size_t>(y) * side + x];
            std::uint32_t& dst = pixels[static_cast<size_t>(y + oy) * width_ + x + ox];
            dst = argb_ ? src : Over(src, dst);
        }
    writer_->Put(pixels.data(), width_, 0, 0, 0, 0, width_, height_);
}

void DockedIcon::Handle(XEvent& e)
{
    switch (e.type) {
    case Expose:
        if (e.xexpose.count == 0)
            Draw();
        break;
    case ConfigureNotify:
        if (e.xconfigure.width != width_ || e.xconfigure.height != height_) {
            width_ = e.xconfigure.width;
            height_ = e.xconfigure.height;
            Draw();
        }
        break;
    case ReparentNotify:
    case MapNotify:
        Draw();
        break;
    case EnterNotify:
        HideTip();
        c_.At(NowMs() + TipDelayMs, this,
              [this] { tip_ = std::make_unique<Tooltip>(c_, icon_.tip, c_.LastPointer()); });
        break;
    case LeaveNotify:
        HideTip();
        break;
    case MotionNotify:
        Post(WM_MOUSEMOVE);
        break;
    case ButtonPress: {
        HideTip();
        POINT at{e.xbutton.x_root, e.xbutton.y_root};
        const DWORD time = static_cast<DWORD>(e.xbutton.time);
        if (e.xbutton.button == 1)
            Post(c_.Clicks().Press(this, 1, at, time) ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN);
        else if (e.xbutton.button == 3)
            Post(c_.Clicks().Press(this, 3, at, time) ? WM_RBUTTONDBLCLK : WM_RBUTTONDOWN);
        break;
    }
    case ButtonRelease:
        if (e.xbutton.button == 1)
            Post(WM_LBUTTONUP);
        else if (e.xbutton.button == 3)
            Post(WM_RBUTTONUP);
        break;
    default:
        break;
    }
}

namespace {

TrayForm ForcedForm()
{
    const char* forced = std::getenv("ZORVAN_TRAY");
    if (forced == nullptr || forced[0] == '\0')
        return TrayForm::Unset;
    const std::string f = forced;
    if (f == "sni")
        return TrayForm::Item;
    if (f == "xembed")
        return TrayForm::Tray;
    if (f == "window")
        return TrayForm::StandIn;
    std::fprintf(stderr, "zorvan: ZORVAN_TRAY=%s is none of sni, xembed and window; choosing as without it\n", forced);
    return TrayForm::Unset;
}

const char* Saying(TrayForm form)
{
    switch (form) {
    case TrayForm::Unset:
        break;
    case TrayForm::Item:
        return "zorvan: the tray icon is shown by the desktop's StatusNotifierItem host (session bus)\n";
    case TrayForm::Tray:
        return "zorvan: the tray icon is docked in the X system tray\n";
    case TrayForm::StandIn:
        break;
    }
    return "zorvan: no system tray is running; the icon is shown in a small window instead until a tray starts\n";
}

}  // namespace

// One icon in its present form.
struct TrayDock::Shown {
    std::unique_ptr<DockedIcon> docked;
    std::unique_ptr<sni::Item> item;
    std::shared_ptr<sni::ToggleMemory> memory = std::make_shared<sni::ToggleMemory>();
};

TrayDock::TrayDock(Connection& c) : c_(c), forced_(ForcedForm())
{
    FindManager();
}

TrayDock::~TrayDock()
{
    icons_.clear();
}

void TrayDock::FindManager()
{
    Display* d = c_.display();
    manager_ = XGetSelectionOwner(d, c_.atoms()._NET_SYSTEM_TRAY_S);
    visual_ = nullptr;
    depth_ = 0;
    if (manager_ == None)
        return;
    // Its end tells us to dock elsewhere.
    XSelectInput(d, manager_, StructureNotifyMask);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, manager_, c_.atoms()._NET_SYSTEM_TRAY_VISUAL, 0, 1, False, XA_VISUALID, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
        if (count == 1 && format == 32) {
            XVisualInfo wanted{};
            wanted.visualid = static_cast<VisualID>(reinterpret_cast<long*>(data)[0]);
            int n = 0;
            XVisualInfo* info = XGetVisualInfo(d, VisualIDMask, &wanted, &n);
            if (info != nullptr && n > 0 && info->depth == 32) {
                visual_ = info->visual;
                depth_ = 32;
            }
            if (info != nullptr)
                XFree(info);
        }
        XFree(data);
    }
}

void TrayDock::OpenBus()
{
    if (busTried_ || forced_ == TrayForm::Tray || forced_ == TrayForm::StandIn)
        return;
    busTried_ = true;
    bus_ = sni::Bus::Open();
    if (bus_)
        watcher_ = std::make_unique<sni::Watcher>(*bus_, [this] { busChanged_ = true; });
    else if (forced_ == TrayForm::Item)
        std::fprintf(stderr, "zorvan: ZORVAN_TRAY=sni but there is no D-Bus session bus; the icon is not shown\n");
}

TrayForm TrayDock::Best() const
{
    if (forced_ == TrayForm::Item)
        return bus_ ? TrayForm::Item : TrayForm::Unset;
    if (forced_ == TrayForm::StandIn)
        return TrayForm::StandIn;
    if (forced_ != TrayForm::Tray && watcher_ && watcher_->Usable() && watcher_->Owner() != refusedBy_)
        return TrayForm::Item;
    return manager_ != None ? TrayForm::Tray : TrayForm::StandIn;
}

void TrayDock::Sync()
{
    std::map<std::pair<HWND, UINT>, TrayIcon> wanted;
    for (const TrayIcon& icon : TrayIconsSnapshot()) {
        auto w = FindWindowObject(icon.hwnd);
        if (w && w->queue->IsCurrentThread())
            wanted.emplace(std::make_pair(icon.hwnd, icon.id), icon);
    }
    for (auto it = icons_.begin(); it != icons_.end();)
        it = wanted.count(it->first) ? std::next(it) : icons_.erase(it);
    if (wanted.empty())
        return;
    OpenBus();
    if (manager_ == None)
        FindManager();
    for (auto& [key, icon] : wanted)
        if (!icons_[key])
            icons_[key] = std::make_unique<Shown>();
    Place(false);
}

void TrayDock::Place(bool remake)
{
    const TrayForm best = Best();
    const bool moved = best != form_;
    if (moved) {
        // The first form is said only when it is not the one a user expects; no
        // form at all has been said already (a forced form that cannot be had).
        if ((form_ != TrayForm::Unset || best == TrayForm::StandIn) && best != TrayForm::Unset)
            std::fputs(forced_ == TrayForm::StandIn
                           ? "zorvan: ZORVAN_TRAY=window: the icon is shown in a small window\n"
                           : Saying(best),
                       stderr);
        form_ = best;
    }
    remake = remake && (moved || form_ == TrayForm::Tray);
    const std::string owner = watcher_ ? watcher_->Owner() : "";
    const bool newWatcher = owner != watcherOwner_;
    watcherOwner_ = owner;
    std::map<std::pair<HWND, UINT>, TrayIcon> current;
    for (const TrayIcon& icon : TrayIconsSnapshot())
        current.emplace(std::make_pair(icon.hwnd, icon.id), icon);
    for (auto& [key, shown] : icons_) {
        auto it = current.find(key);
        if (it == current.end())
            continue;
        // A watcher that restarted knows none of our items.
        if (shown->item && newWatcher && !owner.empty())
            shown->item->Register();
        Show(*shown, it->second, remake);
    }
}

void TrayDock::Show(Shown& shown, const TrayIcon& icon, bool remake)
{
    if (form_ == TrayForm::Item) {
        if (shown.item)
            shown.item->Update(icon);
        else
            shown.item = sni::Item::Create(icon, shown.memory);
        // An item that cannot be made leaves the icon where it can be shown.
        if (shown.item || forced_ == TrayForm::Item) {
            shown.docked.reset();
            return;
        }
    }
    shown.item.reset();
    if (form_ == TrayForm::Unset)
        return;
    if (shown.docked && remake)
        shown.docked->Remake();
    if (shown.docked)
        shown.docked->Update(icon);
    else
        shown.docked = std::make_unique<DockedIcon>(c_, *this, icon);
}

int TrayDock::PollDescriptors(pollfd* out, int room)
{
    int n = 0;
    if (bus_ && n < room)
        out[n++] = bus_->Descriptor();
    for (const auto& [key, shown] : icons_)
        if (shown->item && n < room)
            out[n++] = shown->item->bus().Descriptor();
    return n;
}

long long TrayDock::BusTimeoutMs()
{
    long long first = bus_ ? bus_->TimeoutMs() : -1;
    for (const auto& [key, shown] : icons_) {
        const long long t = shown->item ? shown->item->bus().TimeoutMs() : -1;
        if (t >= 0 && (first < 0 || t < first))
            first = t;
    }
    return first;
}

void TrayDock::ProcessBus()
{
    if (bus_ && !bus_->Process()) {
        // The bus daemon ended (the session is closing): the icons go to the tray.
        watcher_.reset();
        bus_.reset();
        busChanged_ = true;
    }
    bool failed = false;
    for (const auto& [key, shown] : icons_)
        if (shown->item) {
            shown->item->bus().Process();
            failed |= shown->item->Failed();
        }
    // A watcher that refused an item (or lost its connection) is not asked again
    // until another one takes its place.
    if (failed && form_ == TrayForm::Item && forced_ != TrayForm::Item && watcher_)
        refusedBy_ = watcher_->Owner();
    if (busChanged_ || (failed && form_ == TrayForm::Item && forced_ != TrayForm::Item)) {
        busChanged_ = false;
        Place(false);
    }
}

std::optional<UINT> TrayDock::TrackedForHost(HWND owner, const MenuSnapshot& menu)
{
    for (const auto& [key, shown] : icons_)
        if (shown->item && shown->item->Owner() == owner)
            if (auto chosen = shown->item->Tracked(menu))
                return chosen;
    return std::nullopt;
}

bool TrayDock::FetchingMenuFor(HWND owner) const
{
    for (const auto& [key, shown] : icons_)
        if (shown->item && shown->item->Owner() == owner && shown->item->Capturing())
            return true;
    return false;
}

bool TrayDock::Watches(const XEvent& e) const
{
    return manager_ != None && e.xany.window == manager_;
}

void TrayDock::HandleRoot(XEvent& e)
{
    if (e.type == ClientMessage && e.xclient.message_type == c_.atoms().MANAGER &&
        static_cast<Atom>(e.xclient.data.l[1]) == c_.atoms()._NET_SYSTEM_TRAY_S) {
        FindManager();
        Place(true);
    } else if (e.type == DestroyNotify && manager_ != None && e.xdestroywindow.window == manager_) {
        manager_ = None;
        FindManager();  // a successor may have taken the selection already
        Place(true);
    }
}

}  // namespace win32::gui::x11
