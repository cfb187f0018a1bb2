#include "X11Session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace zorvan::x11test {

namespace {

long long NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool captureStdout, int passFd)
{
    int pipeFds[2] = {-1, -1};
    if (captureStdout && pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> args = argv;
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& mine : env)
            replaced |= entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
        if (!replaced)
            environment.push_back(entry);
    }
    // A later entry of env replaces an earlier one of the same name.
    for (size_t i = 0; i < env.size(); ++i) {
        const std::string name = env[i].substr(0, env[i].find('=') + 1);
        bool later = false;
        for (size_t k = i + 1; k < env.size(); ++k)
            later |= env[k].compare(0, name.size(), name) == 0;
        if (!later)
            environment.push_back(env[i]);
    }
    auto argp = Pointers(args);
    auto envp = Pointers(environment);
    pid_ = fork();
    if (pid_ == 0) {
        if (captureStdout)
            dup2(pipeFds[1], 1);
        if (passFd >= 0)
            fcntl(passFd, F_SETFD, 0);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        execve(argp[0], argp.data(), envp.data());
        execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    if (captureStdout) {
        close(pipeFds[1]);
        out_ = pipeFds[0];
    }
}

Child::~Child()
{
    Stop();
    if (out_ >= 0)
        close(out_);
}

bool Child::Running()
{
    return pid_ > 0 && Wait(0) == -1;
}

int Child::Wait(int timeoutMs)
{
    if (pid_ <= 0)
        return -2;
    const long long end = NowMs() + timeoutMs;
    while (!reaped_) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            break;
        }
        if (NowMs() >= end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -2;
}

void Child::Stop()
{
    if (pid_ <= 0 || reaped_)
        return;
    kill(pid_, SIGTERM);
    if (Wait(3000) == -1) {
        kill(pid_, SIGKILL);
        Wait(EndToEndMs);
    }
}

bool Child::ReadSome(int timeoutMs)
{
    if (out_ < 0 || ended_)
        return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer_.find('\n')) != std::string::npos) {
        lines_.push_back(buffer_.substr(0, nl));
        seen_.push_back(lines_.back());
        buffer_.erase(0, nl + 1);
    }
    return true;
}

bool Child::WaitLine(const std::string& prefix, int timeoutMs, std::string* line)
{
    const long long end = NowMs() + timeoutMs;
    for (;;) {
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
            if (it->compare(0, prefix.size(), prefix) == 0) {
                if (line)
                    *line = *it;
                lines_.erase(lines_.begin(), it + 1);
                return true;
            }
        }
        long long left = end - NowMs();
        if (left <= 0)
            return false;
        if (!ReadSome(static_cast<int>(left)) && (ended_ || NowMs() >= end)) {
            if (line && !buffer_.empty() && ended_) {
                // The last line without its line feed.
                lines_.push_back(buffer_);
                seen_.push_back(buffer_);
                buffer_.clear();
                continue;
            }
            return false;
        }
    }
}

std::vector<std::string> Child::LinesStartingWith(const std::string& prefix)
{
    while (ReadSome(0)) {
    }
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.compare(0, prefix.size(), prefix) == 0)
            out.push_back(l);
    return out;
}

int Run(const std::vector<std::string>& argv, const std::string& display, int timeoutMs, std::string* out)
{
    Child child(argv, {"DISPLAY=" + display}, out != nullptr);
    int code = -1;
    const long long end = NowMs() + timeoutMs;
    if (out != nullptr) {
        // Read everything until the end of output, within the time allowed.
        std::string line;
        while (NowMs() < end && child.WaitLine("", static_cast<int>(std::max(1LL, end - NowMs())), &line))
            *out += line + "\n";
    }
    code = child.Wait(static_cast<int>(std::max(0LL, end - NowMs())));
    return code;
}

std::uint32_t Screenshot::At(int x, int y) const
{
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return (static_cast<std::uint32_t>(rgb[i]) << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
}

int Screenshot::Count(int x, int y, int w, int h, std::uint32_t colour) const
{
    int n = 0;
    for (int yy = std::max(0, y); yy < std::min(height, y + h); ++yy)
        for (int xx = std::max(0, x); xx < std::min(width, x + w); ++xx)
            n += At(xx, yy) == colour;
    return n;
}

int Screenshot::CountNear(int x, int y, int w, int h, std::uint32_t colour, int tolerance) const
{
    int n = 0;
    auto near = [&](std::uint32_t a, int shift) {
        return std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((colour >> shift) & 0xFF)) <=
            tolerance;
    };
    for (int yy = std::max(0, y); yy < std::min(height, y + h); ++yy)
        for (int xx = std::max(0, x); xx < std::min(width, x + w); ++xx) {
            std::uint32_t p = At(xx, yy);
            n += near(p, 16) && near(p, 8) && near(p, 0);
        }
    return n;
}

XSession::XSession()
{
    // A server that gives up at once lost a display number to another starting at the same
    // moment (Xvfb's lock files are shared across network namespaces, its sockets are not):
    // a second try takes the next free number.
    for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) {
        display_ = StartServer();
    }
}

std::string XSession::StartServer()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "";
    // -displayfd: the server picks a free display number and writes it to us.
    server_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen",
                                                               "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                                      std::vector<std::string>{}, false, fds[1]);
    close(fds[1]);
    std::string number;
    const long long end = NowMs() + EndToEndMs;
    while (NowMs() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char c;
            ssize_t n = read(fds[0], &c, 1);
            if (n <= 0)
                break;
            if (c == '\n')
                break;
            number += c;
        } else if (!server_->Running()) {
            break;
        }
    }
    close(fds[0]);
    return number.empty() ? "" : ":" + number;
}

XSession::~XSession()
{
    tray_.reset();
    server_.reset();
}

std::vector<std::string> XSession::Env() const
{
    // No session bus unless a test starts one: the icon docks as on a desktop without one.
    return {"DISPLAY=" + display_, "ZORVAN_BACKEND=x11",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/zorvan-no-bus"};
}

bool XSession::TrayOwned()
{
    std::string out;
    // xprop prints the owner of a selection only through xdotool-less means: ask for the
    // tray's window by its class instead.
    if (Run({"xdotool", "search", "--classname", "trayer"}, display_, EndToEndMs, &out) != 0)
        return false;
    return !out.empty();
}

bool XSession::StartTray()
{
    tray_ = std::make_unique<Child>(
        std::vector<std::string>{"trayer", "--edge",        "top",     "--align",           "right", "--widthtype",
                                 "pixel",  "--width",       "120",     "--heighttype",      "pixel", "--height",
                                 "32",     "--SetDockType", "false",   "--SetPartialStrut", "false", "--transparent",
                                 "false",  "--tint",        "0x3050a0"},
        std::vector<std::string>{"DISPLAY=" + display_}, false);
    const long long end = NowMs() + EndToEndMs;
    while (NowMs() < end) {
        if (TrayOwned())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool XSession::WaitWindowManager(int timeoutMs)
{
    const long long end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        std::string out;
        if (Run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, display_, 5000, &out) == 0 &&
            out.find("window id #") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void XSession::StopTray()
{
    tray_.reset();
}

void XSession::KillServer()
{
    server_.reset();
}

bool XSession::Xdo(const std::vector<std::string>& args, std::string* out)
{
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, display_, EndToEndMs, out) == 0;
}

std::string XSession::FindWindow(const std::string& name, int timeoutMs)
{
    const long long end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        std::string out;
        if (Xdo({"search", "--onlyvisible", "--name", name}, &out) && !out.empty())
            return out.substr(0, out.find('\n'));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

bool XSession::WindowGeometry(const std::string& id, Geometry* g)
{
    std::string out;
    if (Run({"xwininfo", "-id", id}, display_, EndToEndMs, &out) != 0)
        return false;
    auto field = [&](const std::string& name) {
        size_t at = out.find(name + ":");
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + name.size() + 1);
    };
    g->x = field("Absolute upper-left X");
    g->y = field("Absolute upper-left Y");
    g->width = field("Width");
    g->height = field("Height");
    return g->width > 0;
}

std::string XSession::Parent(const std::string& id)
{
    std::string out;
    if (Run({"xwininfo", "-children", "-id", id}, display_, EndToEndMs, &out) != 0)
        return "?";
    size_t at = out.find("Parent window id: ");
    if (at == std::string::npos)
        return "?";
    std::string rest = out.substr(at + 18, out.find('\n', at) - at - 18);
    return rest.find("(the root window)") != std::string::npos ? "" : rest.substr(0, rest.find(' '));
}

bool XSession::Viewable(const std::string& id)
{
    std::string out;
    return Run({"xwininfo", "-id", id}, display_, EndToEndMs, &out) == 0 && out.find("IsViewable") != std::string::npos;
}

std::vector<std::string> XSession::WindowsOfClass(const std::string& cls, bool onlyVisible)
{
    std::string out;
    std::vector<std::string> args{"search"};
    if (onlyVisible)
        args.push_back("--onlyvisible");
    args.insert(args.end(), {"--class", cls});
    Xdo(args, &out);
    std::vector<std::string> ids;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            ids.push_back(line);
    return ids;
}

bool XSession::Shot(Screenshot* shot, const std::string& savePng)
{
    // One file per server: tests run side by side.
    std::string raw = OutputPath("screen" + display_.substr(1) + ".rgb");
    if (Run({"import", "-window", "root", "-depth", "8", "rgb:" + raw}, display_, EndToEndMs) != 0)
        return false;
    if (!savePng.empty())
        Run({"import", "-window", "root", savePng}, display_, EndToEndMs);
    FILE* f = std::fopen(raw.c_str(), "rb");
    if (f == nullptr)
        return false;
    shot->width = 1024;
    shot->height = 768;
    shot->rgb.assign(static_cast<size_t>(shot->width) * shot->height * 3, 0);
    size_t n = std::fread(shot->rgb.data(), 1, shot->rgb.size(), f);
    std::fclose(f);
    std::remove(raw.c_str());
    return n == shot->rgb.size();
}

bool XSession::ShotWhen(Screenshot* shot, const std::function<bool(const Screenshot&)>& ready, int timeoutMs,
                        const std::string& savePng)
{
    const long long end = NowMs() + timeoutMs;
    bool shown = false;
    while (!shown && NowMs() < end) {
        shown = Shot(shot) && ready(*shot);
        if (!shown)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!savePng.empty())
        Run({"import", "-window", "root", savePng}, display_, EndToEndMs);
    return shown;
}

bool XSession::WaitGrabbed(int timeoutMs)
{
    const long long end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        if (Run({ZORVAN_GRABBED}, display_, EndToEndMs) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool XSession::WaitFocus(const std::string& id, int timeoutMs)
{
    const long long end = NowMs() + timeoutMs;
    while (NowMs() < end) {
        std::string out;
        if (Xdo({"getwindowfocus"}, &out) && out == id + "\n")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool XSession::Close(const std::string& id)
{
    return Run({ZORVAN_WM_CLOSE, id}, display_, EndToEndMs) == 0;
}

std::string XSession::Property(const std::string& id, const std::string& name, const std::string& format,
                               const std::string& shown)
{
    std::vector<std::string> argv{"xprop", "-id", id};
    if (!format.empty())
        argv.insert(argv.end(), {"-f", name, format});
    if (!shown.empty())
        argv.push_back(shown);
    argv.push_back(name);
    std::string out;
    if (Run(argv, display_, 5000, &out) != 0 || out.find(":  not found") != std::string::npos)
        return "";
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::vector<int> XSession::IconSizes(const std::string& id)
{
    // Width, height, then width x height pixels, for each picture.
    const std::string all = Property(id, "_NET_WM_ICON", "32c", "=$0+");
    std::vector<long long> values;
    std::istringstream numbers(all.substr(all.find('=') == std::string::npos ? all.size() : all.find('=') + 1));
    for (std::string item; std::getline(numbers, item, ',');)
        values.push_back(std::atoll(item.c_str()));
    std::vector<int> sizes;
    for (size_t at = 0; at + 2 <= values.size() && values[at] > 0;) {
        if (values[at] != values[at + 1])
            return {};
        sizes.push_back(static_cast<int>(values[at]));
        at += 2 + static_cast<size_t>(values[at] * values[at + 1]);
    }
    return sizes;
}

std::unique_ptr<Child> StartProbe(const XSession& x, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env)
{
    std::vector<std::string> argv{ZORVAN_X11_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> all = x.Env();
    all.insert(all.end(), env.begin(), env.end());
    return std::make_unique<Child>(argv, all, true);
}

std::string DesktopEntryValue(const std::string& entry, const std::string& key)
{
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

std::string OutputPath(const std::string& name)
{
    return std::string(ZORVAN_TEST_OUTPUT_DIR) + "/" + name;
}

}  // namespace zorvan::x11test
