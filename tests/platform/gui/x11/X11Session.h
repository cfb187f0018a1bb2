// What the end-to-end tests of the X11 backend run: a private Xvfb on a free
// display number, Debian's trayer as the tray host, the probe program, and the
// command-line tools that play the user (xdotool) and take screenshots
// (ImageMagick's import). Every wait is bounded; every process started here is
// ended by its owner's destructor, on every path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Deadline.h"

namespace zorvan::x11test {

// A child process; the destructor ends it (SIGTERM, then SIGKILL) and reaps it.
class Child {
public:
    // env entries "NAME=value" are added to this process's environment.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool captureStdout,
          int passFd = -1);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool Running();
    // Waits up to timeoutMs for the exit; the exit code, or -1 when still running
    // (or killed by a signal: -2).
    int Wait(int timeoutMs);
    void Stop();
    // The next line of stdout that starts with prefix, waiting up to timeoutMs;
    // false on timeout or end of output. Lines before it are kept in Seen().
    bool WaitLine(const std::string& prefix, int timeoutMs, std::string* line = nullptr);
    const std::vector<std::string>& Seen() const { return seen_; }
    // Lines read so far that start with prefix (reads what is there without waiting).
    std::vector<std::string> LinesStartingWith(const std::string& prefix);

private:
    bool ReadSome(int timeoutMs);
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    bool ended_ = false;  // end of output seen
    std::string buffer_;
    std::vector<std::string> lines_;  // not yet taken by WaitLine
    std::vector<std::string> seen_;
};

// Runs a command to its end, at most timeoutMs; exit code (-1 timeout).
int Run(const std::vector<std::string>& argv, const std::string& display, int timeoutMs, std::string* out = nullptr);

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes a pixel
    std::uint32_t At(int x, int y) const;  // 0xRRGGBB
    // How many pixels of the rectangle have exactly this colour.
    int Count(int x, int y, int w, int h, std::uint32_t colour) const;
    // ... and within tolerance of it in each channel.
    int CountNear(int x, int y, int w, int h, std::uint32_t colour, int tolerance) const;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// A private X server with its tools.
class XSession {
public:
    XSession();  // starts Xvfb; Ok() tells whether it came up
    ~XSession();
    bool Ok() const { return !display_.empty(); }
    const std::string& Display() const { return display_; }
    std::vector<std::string> Env() const;

    bool StartTray();  // trayer at the top right; true once its selection is owned
    // Waits until a window manager has announced itself on the root window
    // (_NET_SUPPORTING_WM_CHECK), as a desktop session's is before its panel starts.
    bool WaitWindowManager(int timeoutMs);
    void StopTray();
    void KillServer();
    bool TrayOwned();

    // xdotool; each false on failure or timeout.
    bool Xdo(const std::vector<std::string>& args, std::string* out = nullptr);
    // The first window whose title matches (regular expression), waiting up to timeoutMs.
    std::string FindWindow(const std::string& name, int timeoutMs);
    bool WindowGeometry(const std::string& id, Geometry* g);
    // The parent of a window ("" for the root window).
    std::string Parent(const std::string& id);
    bool Viewable(const std::string& id);
    // Windows of a class (WM_CLASS), visible or not.
    std::vector<std::string> WindowsOfClass(const std::string& cls, bool onlyVisible = true);
    bool Shot(Screenshot* shot, const std::string& savePng = "");
    // Screenshots until ready says the screen shows what is awaited, up to
    // timeoutMs; the last one is saved. False when it never did.
    bool ShotWhen(Screenshot* shot, const std::function<bool(const Screenshot&)>& ready, int timeoutMs,
                  const std::string& savePng = "");
    // Waits until some window holds the pointer and the keyboard (a menu
    // takes them just after its window maps).
    bool WaitGrabbed(int timeoutMs);
    // Waits until the window has the keyboard focus (a box takes it just
    // after it maps).
    bool WaitFocus(const std::string& id, int timeoutMs);
    // Sends WM_DELETE_WINDOW as a window manager's close button does.
    bool Close(const std::string& id);
    // A window's property as xprop prints it ("NAME(TYPE) = value"), in
    // xprop's format and display format for it when given (-f); empty when it
    // cannot be read.
    std::string Property(const std::string& id, const std::string& name, const std::string& format = "",
                         const std::string& shown = "");
    // The sizes of the pictures in a window's _NET_WM_ICON, in their order.
    std::vector<int> IconSizes(const std::string& id);

private:
    // Starts Xvfb in server_; its display name, or empty when it did not come up.
    std::string StartServer();

    std::unique_ptr<Child> server_;
    std::unique_ptr<Child> tray_;
    std::string display_;
};

std::unique_ptr<Child> StartProbe(const XSession& x, const std::vector<std::string>& args = {},
                                  const std::vector<std::string>& env = {});
// The value of key in the text of a desktop entry; empty when absent.
std::string DesktopEntryValue(const std::string& entry, const std::string& key);
// Where tests leave their screenshots for people to look at.
std::string OutputPath(const std::string& name);

}  // namespace zorvan::x11test
