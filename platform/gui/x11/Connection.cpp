// The per-thread X connection (see Connection.h).
#include "platform/gui/x11/Connection.h"

#include <X11/Xatom.h>
#include <X11/extensions/XShm.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/gui/MessageQueue.h"
#include "platform/gui/x11/InputMethod.h"
#include "platform/gui/x11/TopLevel.h"
#include "platform/gui/x11/TrayDock.h"

namespace win32::gui::x11 {

namespace {

std::atomic<bool> lost{false};
thread_local Connection* current = nullptr;

// Ends the thread's connection with the thread. The pointer itself stays
// readable during later thread-exit work (windows released at thread end).
struct Holder {
    ~Holder()
    {
        delete current;
        current = nullptr;
    }
};
thread_local Holder holder;

std::vector<Connection*>& Connections()
{
    static auto* all = new std::vector<Connection*>;
    return *all;
}

int OnXError(Display*, XErrorEvent* e)
{
    // Windows vanish under us (a tray that quits with our icon in it, a window
    // destroyed while an event for it was under way); such errors are harmless.
    if (e->error_code == BadWindow || e->error_code == BadDrawable || e->error_code == BadMatch)
        return 0;
    char text[128];
    XGetErrorText(e->display, e->error_code, text, sizeof text);
    std::fprintf(stderr, "zorvan: X error: %s (request %d.%d)\n", text, e->request_code, e->minor_code);
    return 0;
}

// Xlib cannot go on after the server is gone, and letting the handler return
// (XSetIOErrorExitHandler) unlocks the display twice in this libX11: say so and
// end here, without running destructors that would talk to the dead server.
[[noreturn]] int OnIoError(Display*)
{
    lost.store(true);
    static const char message[] = "zorvan: the connection to the X server was lost; the program ends\n";
    ssize_t n = write(2, message, sizeof message - 1);
    (void)n;
    _exit(1);
}

void InternAtoms(Display* d, Atoms& a, int screen)
{
    char tray[32];
    std::snprintf(tray, sizeof tray, "_NET_SYSTEM_TRAY_S%d", screen);
    const char* names[] = {"WM_PROTOCOLS",
                           "WM_DELETE_WINDOW",
                           "WM_STATE",
                           "WM_CHANGE_STATE",
                           "UTF8_STRING",
                           "_NET_WM_NAME",
                           "_NET_WM_ICON",
                           "_NET_WM_PID",
                           "_NET_WM_WINDOW_TYPE",
                           "_NET_WM_WINDOW_TYPE_DIALOG",
                           "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                           "_NET_WM_WINDOW_TYPE_TOOLTIP",
                           "_NET_WM_STATE",
                           "_NET_WM_STATE_HIDDEN",
                           "_NET_ACTIVE_WINDOW",
                           "_MOTIF_WM_HINTS",
                           "MANAGER",
                           tray,
                           "_NET_SYSTEM_TRAY_OPCODE",
                           "_NET_SYSTEM_TRAY_VISUAL",
                           "_XEMBED",
                           "_XEMBED_INFO",
                           "_NET_WM_STATE_MODAL",
                           "WM_CLIENT_LEADER"};
    constexpr int Count = sizeof names / sizeof names[0];
    static_assert(sizeof(Atoms) == Count * sizeof(Atom));
    Atom out[Count];
    XInternAtoms(d, const_cast<char**>(names), Count, False, out);
    std::copy(out, out + Count, reinterpret_cast<Atom*>(&a));
}

}  // namespace

bool Connection::Lost()
{
    return lost.load();
}

std::mutex& Connection::Registry()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

Connection* Connection::ForQueueLocked(const ThreadQueue* queue)
{
    for (Connection* c : Connections())
        if (c->queue_ == queue)
            return c;
    return nullptr;
}

Connection* Connection::Current(bool open)
{
    if (current != nullptr || !open || lost.load())
        return current;
    (void)&holder;  // made before the connection, so it ends after every use of it
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        std::fprintf(stderr, "zorvan: the X server does not answer any more; the program ends\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    current = new Connection(d);
    return current;
}

Connection::Connection(Display* display)
    : display_(display),
      screen_(DefaultScreen(display)),
      root_(RootWindow(display, screen_)),
      visual_(DefaultVisual(display, screen_)),
      depth_(DefaultDepth(display, screen_)),
      queue_(CurrentQueue().get()),
      clicks_(std::make_unique<ClickTracker>())
{
    XSetErrorHandler(OnXError);
    XSetIOErrorHandler(OnIoError);
    InternAtoms(display_, atoms_, screen_);
    shm_ = XShmQueryExtension(display_) == True;
    const char* noShm = std::getenv("ZORVAN_X11_NO_SHM");
    if (noShm != nullptr && noShm[0] == '1')
        shm_ = false;
    // The root window tells of screen size changes and announces trays (MANAGER).
    XSelectInput(display_, root_, StructureNotifyMask);
    input_ = std::make_unique<InputMethod>(display_);
    leader_ = XCreateSimpleWindow(display_, root_, 0, 0, 1, 1, 0, 0, 0);
    SetClassHint(display_, leader_, ProgramClass().c_str());
    SetClientHints(leader_);
    XWMHints* hints = XAllocWMHints();
    hints->flags = WindowGroupHint;
    hints->window_group = leader_;
    XSetWMHints(display_, leader_, hints);
    XFree(hints);
    std::lock_guard<std::mutex> lock(Registry());
    Connections().push_back(this);
}

Connection::~Connection()
{
    {
        std::lock_guard<std::mutex> lock(Registry());
        auto& all = Connections();
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
    }
    windows_.clear();
    tray_.reset();
    input_.reset();
    XDestroyWindow(display_, leader_);
    XCloseDisplay(display_);
}

TrayDock& Connection::Tray()
{
    if (!tray_)
        tray_ = std::make_unique<TrayDock>(*this);
    return *tray_;
}

bool Connection::InputBlocked(const EventTarget* target) const
{
    return !modal_.empty() && std::find(modal_.begin(), modal_.end(), target) == modal_.end();
}

void Connection::PopModal(EventTarget* target)
{
    modal_.erase(std::remove(modal_.begin(), modal_.end(), target), modal_.end());
}

TopLevel* Connection::Find(HWND hwnd)
{
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? nullptr : it->second.get();
}

TopLevel* Connection::Create(HWND hwnd)
{
    auto& slot = windows_[hwnd];
    if (!slot)
        slot = std::make_unique<TopLevel>(*this, hwnd);
    return slot.get();
}

void Connection::Destroy(HWND hwnd)
{
    windows_.erase(hwnd);
    std::lock_guard<std::mutex> lock(inboxMutex_);
    inbox_.erase(hwnd);
}

void Connection::Defer(HWND hwnd, unsigned work, const RECT* area)
{
    std::lock_guard<std::mutex> lock(inboxMutex_);
    Pending& p = inbox_[hwnd];
    if (work & Paint) {
        if (area == nullptr) {
            p.wholePaint = true;
        } else if (!(p.work & Paint)) {
            p.area = *area;
        } else {
            p.area = RECT{std::min(p.area.left, area->left), std::min(p.area.top, area->top),
                          std::max(p.area.right, area->right), std::max(p.area.bottom, area->bottom)};
        }
    }
    p.work |= work;
}

void Connection::DeferTray()
{
    std::lock_guard<std::mutex> lock(inboxMutex_);
    trayWork_ = true;
}

void Connection::ApplyDeferred()
{
    std::unordered_map<HWND, Pending> work;
    bool tray;
    {
        std::lock_guard<std::mutex> lock(inboxMutex_);
        work.swap(inbox_);
        tray = trayWork_;
        trayWork_ = false;
    }
    for (auto& [hwnd, p] : work) {
        TopLevel* w = Find(hwnd);
        if (w == nullptr)
            continue;
        if (p.work & Change)
            w->Sync();
        if (p.work & Show)
            w->SyncShown();
        if (p.work & Paint)
            w->Present(p.wholePaint ? nullptr : &p.area);
    }
    if (tray)
        Tray().Sync();
}

void Connection::Pump()
{
    if (lost.load())
        return;
    ApplyDeferred();
    while (!lost.load() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (XFilterEvent(&event, None))
            continue;
        Dispatch(event);
    }
    if (lost.load())
        return;
    if (tray_)
        tray_->ProcessBus();
    RunDeadlines();
    XFlush(display_);
}

int Connection::PollBus(pollfd* out, int room)
{
    return tray_ ? tray_->PollDescriptors(out, room) : 0;
}

void Connection::Dispatch(XEvent& e)
{
    switch (e.type) {
    case KeyPress:
    case KeyRelease:
        SawTime(e.xkey.time);
        SawPointer(e.xkey.x_root, e.xkey.y_root);
        break;
    case ButtonPress:
    case ButtonRelease:
        SawTime(e.xbutton.time);
        SawPointer(e.xbutton.x_root, e.xbutton.y_root);
        break;
    case MotionNotify:
        SawTime(e.xmotion.time);
        SawPointer(e.xmotion.x_root, e.xmotion.y_root);
        break;
    case EnterNotify:
    case LeaveNotify:
        SawTime(e.xcrossing.time);
        SawPointer(e.xcrossing.x_root, e.xcrossing.y_root);
        break;
    case PropertyNotify:
        SawTime(e.xproperty.time);
        break;
    case MappingNotify:
        // The keyboard map changed (a layout switch, or a tool that maps a spare key
        // to type a character): forget Xlib's copy, or keys read as the old symbols.
        XRefreshKeyboardMapping(&e.xmapping);
        return;
    default:
        break;
    }
    if (e.xany.window == root_ || (tray_ && tray_->Watches(e))) {
        Tray().HandleRoot(e);
        if (e.xany.window == root_)
            return;
    }
    auto it = targets_.find(e.xany.window);
    if (it != targets_.end())
        it->second->Handle(e);
}

long long Connection::NextDeadlineMs()
{
    // Events that a call after the last drain read into Xlib's queue (a
    // present that syncs, a deadline's action) no longer make the display
    // descriptor readable: they are due now, or they wait for the next event.
    if (XQLength(display_) > 0)
        return 0;
    long long bus = tray_ ? tray_->BusTimeoutMs() : -1;
    if (deadlines_.empty())
        return bus;
    long long first = deadlines_.front().when;
    for (const auto& d : deadlines_)
        first = std::min(first, d.when);
    first = std::max(0LL, first - NowMs());
    return bus >= 0 && bus < first ? bus : first;
}

void Connection::At(long long whenMs, const void* owner, std::function<void()> action)
{
    deadlines_.push_back(Deadline{whenMs, owner, std::move(action)});
}

void Connection::Cancel(const void* owner)
{
    deadlines_.erase(
        std::remove_if(deadlines_.begin(), deadlines_.end(), [&](const Deadline& d) { return d.owner == owner; }),
        deadlines_.end());
}

void Connection::RunDeadlines()
{
    const long long now = NowMs();
    std::vector<Deadline> due;
    for (auto it = deadlines_.begin(); it != deadlines_.end();) {
        if (it->when <= now) {
            due.push_back(std::move(*it));
            it = deadlines_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& d : due)
        d.action();
}

void Connection::SetClientHints(Window window)
{
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) {
        XTextProperty machine{};
        char* list[] = {host};
        if (XStringListToTextProperty(list, 1, &machine) != 0) {
            XSetWMClientMachine(display_, window, &machine);
            XFree(machine.value);
        }
    }
    long pid = static_cast<long>(getpid());
    XChangeProperty(display_, window, atoms_._NET_WM_PID, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XChangeProperty(display_, window, atoms_.WM_CLIENT_LEADER, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&leader_), 1);
}

long Connection::WmState(Window window)
{
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, atoms_.WM_STATE, 0, 2, False, atoms_.WM_STATE, &type, &format, &count,
                           &after, &data) != Success ||
        data == nullptr)
        return -1;
    const long state = count > 0 && format == 32 ? reinterpret_cast<long*>(data)[0] : NormalState;
    XFree(data);
    return state;
}

SIZE Connection::ScreenSize() const
{
    return SIZE{DisplayWidth(display_, screen_), DisplayHeight(display_, screen_)};
}

std::string ProgramClass()
{
    std::string name = program_invocation_short_name;
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z')
        name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

void SetFrameHints(Display* display, const Atoms& atoms, Window window, FrameFunctions frame)
{
    enum : long { FuncResize = 2, FuncMove = 4, FuncMinimize = 8, FuncMaximize = 16, FuncClose = 32 };
    enum : long {
        DecorBorder = 2,
        DecorResize = 4,
        DecorTitle = 8,
        DecorMenu = 16,
        DecorMinimize = 32,
        DecorMaximize = 64
    };
    long functions = FuncMove | FuncClose, decorations = DecorBorder | DecorTitle | DecorMenu;
    if (frame.resize) {
        functions |= FuncResize;
        decorations |= DecorResize;
    }
    if (frame.minimize) {
        functions |= FuncMinimize;
        decorations |= DecorMinimize;
    }
    if (frame.maximize) {
        functions |= FuncMaximize;
        decorations |= DecorMaximize;
    }
    long motif[5] = {1 | 2, functions, decorations, 0, 0};
    XChangeProperty(display, window, atoms._MOTIF_WM_HINTS, atoms._MOTIF_WM_HINTS, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(motif), 5);
}

void SetClassHint(Display* display, Window window, const char* className)
{
    std::string name = program_invocation_short_name;
    std::string cls = className;
    XClassHint hint;
    hint.res_name = name.data();
    hint.res_class = cls.data();
    XSetClassHint(display, window, &hint);
}

}  // namespace win32::gui::x11
