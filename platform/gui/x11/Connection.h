// One X connection per thread that has windows: a window belongs to the thread
// that made it, and only that thread ever calls Xlib on its connection (other
// threads leave work in the connection's inbox and wake the thread). The
// connection routes each event to the object that owns its X window through one
// table, turns the deferred work of other threads into X requests, and keeps the
// short deadlines its windows ask for (auto-repeat, tooltips).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/gui/Input.h"
#include "platform/gui/User.h"

namespace win32::gui {
class ThreadQueue;
}

namespace win32::gui::x11 {

class InputMethod;
class TopLevel;
class TrayDock;

// The atoms the backend uses, interned once per connection.
struct Atoms {
    Atom WM_PROTOCOLS, WM_DELETE_WINDOW, WM_STATE, WM_CHANGE_STATE, UTF8_STRING;
    Atom _NET_WM_NAME, _NET_WM_ICON, _NET_WM_PID, _NET_WM_WINDOW_TYPE, _NET_WM_WINDOW_TYPE_DIALOG;
    Atom _NET_WM_WINDOW_TYPE_POPUP_MENU, _NET_WM_WINDOW_TYPE_TOOLTIP, _NET_WM_STATE, _NET_WM_STATE_HIDDEN;
    Atom _NET_ACTIVE_WINDOW, _MOTIF_WM_HINTS, MANAGER, _NET_SYSTEM_TRAY_S, _NET_SYSTEM_TRAY_OPCODE;
    Atom _NET_SYSTEM_TRAY_VISUAL, _XEMBED, _XEMBED_INFO, _NET_WM_STATE_MODAL, WM_CLIENT_LEADER;
};

// WM_CLASS of a window of ours: the program's name as instance, className as class.
void SetClassHint(Display* display, Window window, const char* className);
// The class of the program's own windows: its name with a capital first
// letter, as a desktop entry's StartupWMClass names it.
std::string ProgramClass();
// The frame the window manager gives a window (_MOTIF_WM_HINTS): a title and
// a close button always, a sizing border and the minimise and maximise
// buttons only where asked for.
struct FrameFunctions {
    bool resize = false;
    bool minimize = false;
    bool maximize = false;
};
void SetFrameHints(Display* display, const Atoms& atoms, Window window, FrameFunctions frame);

// Whatever owns an X window: a program window, a menu, a box, a tray icon.
class EventTarget {
public:
    virtual ~EventTarget() = default;
    virtual void Handle(XEvent& event) = 0;
    // Modal UI blocks input to the thread's other windows while it is up.
    virtual bool Modal() const { return false; }
};

class Connection {
public:
    // The calling thread's connection, opened on first use (exits the program
    // with a message when the server does not answer). Current(false) only looks.
    static Connection* Current(bool open = true);
    // The connection of the thread whose queue this is; the caller holds Registry().
    static Connection* ForQueueLocked(const ThreadQueue* queue);
    static std::mutex& Registry();
    // True once any connection was lost: the program is on its way out.
    static bool Lost();

    explicit Connection(Display* display);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display() const { return display_; }
    int screen() const { return screen_; }
    Window root() const { return root_; }
    Visual* visual() const { return visual_; }
    int depth() const { return depth_; }
    const Atoms& atoms() const { return atoms_; }
    bool HasShm() const { return shm_; }
    InputMethod& Input() { return *input_; }
    // The client leader: an unmapped window that stands for the program in the
    // window manager's groups (a box without an owner is transient for it).
    Window Leader() const { return leader_; }
    // What each managed window of ours tells the window manager: the machine
    // and process it belongs to and its group leader. WM_HINTS are the
    // caller's; they name Leader() as the group.
    void SetClientHints(Window window);
    // The state the window manager gives a window of ours (WM_STATE):
    // NormalState, IconicState, or -1 while it has given none.
    long WmState(Window window);
    TrayDock& Tray();
    ClickTracker& Clicks() { return *clicks_; }

    // The event table.
    void Register(Window window, EventTarget* target) { targets_[window] = target; }
    void Unregister(Window window) { targets_.erase(window); }
    bool InputBlocked(const EventTarget* target) const;
    void PushModal(EventTarget* target) { modal_.push_back(target); }
    void PopModal(EventTarget* target);

    // Program windows of this thread.
    TopLevel* Find(HWND hwnd);
    TopLevel* Create(HWND hwnd);
    void Destroy(HWND hwnd);

    // From any thread while holding Registry(): work for the owner thread.
    enum Work : unsigned { Show = 1, Change = 2, Paint = 4 };
    void Defer(HWND hwnd, unsigned work, const RECT* area);
    void DeferTray();

    // The owner thread: deferred work, then every event that has arrived, then due deadlines.
    void Pump();
    // Milliseconds until a deadline (or a session-bus timeout) is due, -1 for none.
    long long NextDeadlineMs();
    // The tray's session-bus descriptors (TrayDock.h), at most room of them.
    int PollBus(pollfd* out, int room);
    // A deadline of an owner; Cancel forgets every deadline of that owner.
    void At(long long whenMs, const void* owner, std::function<void()> action);
    void Cancel(const void* owner);

    // The last pointer position seen in an event, screen coordinates.
    POINT LastPointer() const { return pointer_; }
    void SawPointer(int rootX, int rootY) { pointer_ = POINT{rootX, rootY}; }
    Time LastTime() const { return lastTime_; }
    // Last event time, for requests that want one (grabs, focus).
    void SawTime(Time t) { lastTime_ = t; }
    SIZE ScreenSize() const;

private:
    struct Pending {
        unsigned work = 0;
        bool wholePaint = false;
        RECT area{};
    };
    void ApplyDeferred();
    void Dispatch(XEvent& event);
    void RunDeadlines();

    Display* display_;
    int screen_;
    Window root_;
    Visual* visual_;
    int depth_;
    bool shm_ = false;
    Atoms atoms_{};
    Window leader_ = None;
    const ThreadQueue* queue_;
    std::unique_ptr<InputMethod> input_;
    std::unique_ptr<ClickTracker> clicks_;
    std::unique_ptr<TrayDock> tray_;
    std::unordered_map<Window, EventTarget*> targets_;
    std::unordered_map<HWND, std::unique_ptr<TopLevel>> windows_;
    std::vector<EventTarget*> modal_;
    struct Deadline {
        long long when;
        const void* owner;
        std::function<void()> action;
    };
    std::vector<Deadline> deadlines_;
    POINT pointer_{0, 0};
    Time lastTime_ = CurrentTime;

    std::mutex inboxMutex_;  // guards the inbox
    std::unordered_map<HWND, Pending> inbox_;
    bool trayWork_ = false;
};

}  // namespace win32::gui::x11
