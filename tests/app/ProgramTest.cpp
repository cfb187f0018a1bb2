// The program itself, run as a user runs it without a display: its first
// line, the finished session lines on standard output (coloured on a
// terminal), curl through it to a real origin, Ctrl-C or SIGTERM ending it
// the way "Quit" does (also with a hundred busy downloads), its session
// limits, a burst of browsers under a memory limit, its command-line options
// and exit codes, and its texts in the user's language.
#include "app/Settings.h"
#include "tests/proxy/TestNet.h"
#include "tests/support/Deadline.h"
#include "tests/support/FilePermissions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* StartFailedEnglish =
    "Http Proxy Server could not start. Port 8080 may be in use by another program.";
constexpr const char* StartFailedJapanese =
    "Http Proxy Server の起動に失敗しました。 特定のポートが使用されている可能性があります";

using Clock = std::chrono::steady_clock;

// zorvan-proxy as a child process with its own settings folder and start
// directory, its arguments and environment entries ("NAME=value"); standard
// output (a pipe, or a terminal) and standard error are collected. With
// fileOverride false, file permissions hold for it even when the tests run
// as root.
class Program {
public:
    // inChild runs in the child just before the program starts; a false
    // result ends the child with code 125.
    Program(const std::filesystem::path& config, const std::filesystem::path& start, bool terminal,
            const std::vector<std::string>& arguments = {}, const std::vector<std::string>& environment = {},
            bool fileOverride = true, const std::function<bool()>& inChild = {})
    {
        std::vector<char*> argv{const_cast<char*>(ZORVAN_PROGRAM)};
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        int outPipe[2] = {-1, -1};
        int errPipe[2] = {-1, -1};
        if (terminal) {
            if (::openpty(&outPipe[0], &outPipe[1], nullptr, nullptr, nullptr) != 0) {
                return;
            }
        } else if (::pipe(outPipe) != 0) {
            return;
        }
        if (::pipe(errPipe) != 0) {
            return;
        }
        pid = ::fork();
        if (pid == 0) {
            ::dup2(outPipe[1], 1);
            ::dup2(errPipe[1], 2);
            for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
                ::close(fd);
            }
            if (::chdir(start.c_str()) != 0) {
                _exit(126);
            }
            if (!fileOverride) {
                DropFileOverride();
            }
            // Standard error holds the program's own lines only, also in a build with the leak checker.
            const char* leaks = std::getenv("LSAN_OPTIONS");
            ::setenv("LSAN_OPTIONS", (std::string(leaks != nullptr ? leaks : "") + ":print_suppressions=0").c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            ::setenv("ZORVAN_BACKEND", "headless", 1);
            ::unsetenv("DISPLAY");
            // English unless the test names a language.
            for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
                ::unsetenv(name);
            }
            ::setenv("LANG", "C.UTF-8", 1);
            for (const std::string& entry : environment) {
                ::putenv(const_cast<char*>(entry.c_str()));
            }
            if (inChild && !inChild()) {
                _exit(125);
            }
            ::execv(ZORVAN_PROGRAM, argv.data());
            _exit(127);
        }
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        outFd = outPipe[0];
        errFd = errPipe[0];
    }
    ~Program()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (int fd : {outFd, errFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Reads both outputs until standard output holds text or the time is up.
    bool WaitForOutput(const std::string& text, int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || !ReadSome(static_cast<int>(left))) {
                return out.find(text) != std::string::npos;
            }
        }
        return true;
    }
    // The exit status after the process ended (both outputs read to the
    // end), or -1 when it did not end in time.
    int Wait(int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                while (ReadSome(200)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ReadSome(20);
        }
        return -1;
    }
    void Signal(int number) { ::kill(pid, number); }
    pid_t Pid() const { return pid; }
    // Reads what both outputs hold now, without waiting.
    void Pump()
    {
        while (ReadSome(0)) {
        }
    }
    // Types bytes at the program's terminal (a program with a terminal only).
    bool Type(const std::string& bytes) { return ::write(outFd, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }
    // Reads the outputs until the program (not the child before its exec,
    // which has the test's descriptors) has path open, or the time is up.
    bool WaitForOpen(const std::filesystem::path& path, int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const std::filesystem::path proc = "/proc/" + std::to_string(pid);
        const std::filesystem::path program = std::filesystem::canonical(ZORVAN_PROGRAM);
        while (Clock::now() < end) {
            std::error_code error;
            if (std::filesystem::read_symlink(proc / "exe", error) != program) {
                ReadSome(20);
                continue;
            }
            for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", error)) {
                if (std::filesystem::read_symlink(entry.path(), error) == path) {
                    return true;
                }
            }
            ReadSome(20);
        }
        return false;
    }

    std::string out;
    std::string err;

private:
    // One poll of both outputs; false when neither had anything.
    bool ReadSome(int timeoutMs)
    {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) <= 0) {
            return false;
        }
        bool got = false;
        std::string* into[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
                got = true;
            }
        }
        return got;
    }

    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
};

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string buffer = (std::filesystem::temp_directory_path() / "program-XXXXXX").string();
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        folder = buffer;
        start = folder / "start";
        std::filesystem::create_directories(start);
        setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    static std::string Stored(const char* name)
    {
        TextString text;
        return ReadRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, name, text) != 0 ? text.data : "<absent>";
    }
    // Through the proxy at `proxy` (either loopback listener).
    static std::string Curl(unsigned short port, const std::string& path, const char* proxy = "127.0.0.1:8080")
    {
        int status = 0;
        return RunCommand(std::string("curl -s --max-time 10 -x '") + proxy +
                              "' http://127.0.0.1:" + std::to_string(port) + path,
                          &status);
    }
    static int Count(const std::string& text, const std::string& part)
    {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }

    std::filesystem::path folder;
    std::filesystem::path start;
};

constexpr const char* FirstLineStart = "zorvan-proxy: no display, so no tray icon or log window; the proxy listens on "
                                       "127.0.0.1:8080 and [::1]:8080, receive level ";

TEST_F(ProgramTest, RunsHeadlessAndStopsOnCtrlCOrSigtermAsQuitDoes)
{
    OriginServer origin(OriginServer::Respond(HttpResponse(std::string(2500, 'p'))));
    struct Case {
        int signal;
        const char* level;
        const char* shown;
    };
    for (const Case c : {Case{SIGINT, nullptr, "Full Power (no limit)"}, Case{SIGTERM, "8", "32000 bytes/s"}}) {
        SCOPED_TRACE(c.signal);
        std::filesystem::remove_all(folder / "config");
        if (c.level != nullptr) {
            WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvPermitSizeValue, c.level);
        }
        Program program(folder / "config", start, false);
        const std::string firstLine = std::string(FirstLineStart) + c.shown + ". Press Ctrl-C to stop.\n";
        ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.\n", EndToEndMs)) << program.out << program.err;
        EXPECT_EQ(program.out, firstLine);

        EXPECT_EQ(Curl(origin.Port(), "/page"), std::string(2500, 'p'));
        const std::string stats = "<1> ← recv    2500 /    2500 Byte (";
        ASSERT_TRUE(program.WaitForOutput(stats, EndToEndMs)) << program.out;
        EXPECT_EQ(
            Count(program.out, "<1> → GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/page HTTP/1.1\n"), 1);
        EXPECT_EQ(Count(program.out, "<1> ← HTTP/1.1 200 OK\n"), 1);
        EXPECT_EQ(Count(program.out, "<1> ← recv"), 1) << "the statistics line once, when the transfer ended";
        EXPECT_EQ(program.out.find('\x1b'), std::string::npos) << "no colours on a pipe";

        program.Signal(c.signal);
        EXPECT_EQ(program.Wait(EndToEndMs), 0);
        EXPECT_EQ(program.err.find("[message box]"), std::string::npos) << program.err;
        EXPECT_EQ(Stored(MainDirectoryValue), start.string());
        EXPECT_EQ(Stored(RecvPermitSizeValue), c.level != nullptr ? c.level : "-1");
    }
}

// A network of the child's own whose loopback has no IPv6, as on a kernel or
// in a container without it; false when the child may not have one.
bool LoopbackWithoutIpv6()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    ::close(s);
    std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << "1\n";
    return up;
}

TEST_F(ProgramTest, WithoutIpv6TheProxyListensOnIpv4AloneAndSaysNothingOfIt)
{
    if (!CommandSucceeds("unshare --net true")) {
        GTEST_SKIP() << "no network namespace of its own for the program";
    }
    Program program(folder / "config", start, false, {}, {}, true, LoopbackWithoutIpv6);
    ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.\n", EndToEndMs)) << program.out << program.err;
    EXPECT_EQ(program.out.rfind("zorvan-proxy: no display, so no tray icon or log window; the proxy listens on "
                                "127.0.0.1:8080, receive level ",
                                0),
              0u)
        << program.out;
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(EndToEndMs), 0);
    EXPECT_EQ(program.err.find("listen"), std::string::npos) << program.err;
}

TEST_F(ProgramTest, OnATerminalEachSessionHasItsColour)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("tty")));
    Program program(folder / "config", start, true);
    ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.", EndToEndMs)) << program.out << program.err;
    EXPECT_EQ(Curl(origin.Port(), "/"), "tty");
    EXPECT_EQ(Curl(origin.Port(), "/", "[::1]:8080"), "tty");
    ASSERT_TRUE(program.WaitForOutput("<2> ← recv", EndToEndMs)) << program.out;
    // Session 1 in red, session 2 in green; the terminal turns LF into CR LF.
    EXPECT_NE(program.out.find("\x1b[38;2;255;0;0m<1> → GET http://127.0.0.1:"), std::string::npos) << program.out;
    EXPECT_NE(program.out.find("\x1b[38;2;0;200;0m<2> ← HTTP/1.1 200 OK\x1b[0m\r\n"), std::string::npos);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(EndToEndMs), 0);
}

TEST_F(ProgramTest, APortThatIsTakenEndsTheProgramWithOneBoxInTheUsersLanguageAndExitCodeOne)
{
    const locale_t japanese = ::newlocale(LC_MESSAGES_MASK, "ja_JP.UTF-8", nullptr);
    ASSERT_NE(japanese, locale_t{}) << "the ja_JP.UTF-8 locale is missing (scripts/setup.sh --test generates it)";
    ::freelocale(japanese);
    PortHolder holder;
    ASSERT_TRUE(holder.listening);

    struct Case {
        std::vector<std::string> environment;
        const char* text;
        std::string port;  // "ListenPort"; empty: none
    };
    // Another program on the port of "ListenPort" too: the box names that port.
    OriginServer elsewhere(OriginServer::Respond(""));
    const std::string otherPort = std::to_string(elsewhere.Port());
    const std::string startFailedElsewhere =
        "Http Proxy Server could not start. Port " + otherPort + " may be in use by another program.";
    const Case cases[] = {
        {{"LANG=C.UTF-8"}, StartFailedEnglish, ""},
        {{"LANG=C.UTF-8"}, startFailedElsewhere.c_str(), otherPort},
        {{"LANG=ja_JP.UTF-8"}, StartFailedJapanese, ""},
        {{"LANG=de_DE.UTF-8"}, StartFailedEnglish, ""},  // a language without a catalogue
        {{"LANG=C.UTF-8", "LC_MESSAGES=ja_JP.UTF-8"}, StartFailedJapanese, ""},
        {{"LANG=ja_JP.UTF-8", "LC_ALL=C.UTF-8"}, StartFailedEnglish, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment.back());
        std::filesystem::remove_all(folder / "config");
        if (!c.port.empty()) {
            WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, ListenPortValue, c.port.c_str());
        }
        Program program(folder / "config", start, false, {}, c.environment);
        EXPECT_EQ(program.Wait(EndToEndMs), 1);
        EXPECT_EQ(Count(program.err, c.text), 1) << program.err;
        EXPECT_EQ(Count(program.err, "[message box]"), 1) << program.err;
        EXPECT_EQ(program.out.find("listens on"), std::string::npos) << program.out;
        EXPECT_EQ(Stored(RecvPermitSizeValue), "-1");
    }
}

TEST_F(ProgramTest, OptionsAreAnsweredWithoutStartingAnythingAndOtherArgumentsKeepTheStoredDirectory)
{
    const std::string usage = "Usage: zorvan-proxy [OPTION] [KEEP]\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;  // what standard output starts with
        std::string err;  // what standard error starts with
    };
    const Case cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"keep", "--version"}, 0, "zorvan-proxy " ZORVAN_VERSION "\n", ""},
        {{"--bogus"}, 2, "", "zorvan-proxy: unknown option '--bogus'\n" + usage},
        {{"-x", "--help"}, 2, "", "zorvan-proxy: unknown option '-x'\n" + usage},
        {{"--help=all"}, 2, "", "zorvan-proxy: unknown option '--help=all'\n" + usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        std::filesystem::remove_all(folder / "config");
        Program program(folder / "config", start, false, c.arguments);
        EXPECT_EQ(program.Wait(EndToEndMs), c.status);
        EXPECT_EQ(program.out.rfind(c.out, 0), 0u) << program.out;
        EXPECT_EQ(program.err.rfind(c.err, 0), 0u) << program.err;
        if (c.err.empty()) {
            EXPECT_EQ(program.err, "");
        } else {
            EXPECT_EQ(program.out, "");
        }
        EXPECT_FALSE(std::filesystem::exists(folder / "config")) << "nothing stored";
    }
    if (testing::Test::HasFailure()) {
        return;
    }

    // Any other argument, "-" and whatever follows "--" included, starts the proxy in the stored directory.
    const std::filesystem::path main = folder / "main";
    std::filesystem::create_directories(main);
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"keep"}, {"-"}, {"--", "--help"}}) {
        SCOPED_TRACE(arguments.back());
        WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, MainDirectoryValue, main.c_str());
        Program program(folder / "config", start, false, arguments);
        ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.\n", EndToEndMs)) << program.out << program.err;
        const std::string pid = std::to_string(program.Pid());
        EXPECT_EQ(std::filesystem::canonical("/proc/" + pid + "/cwd"), main);
        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait(EndToEndMs), 0);
        EXPECT_EQ(Stored(MainDirectoryValue), main.string());
    }
}

// Browsers on plain sockets to the program at 127.0.0.1:8080, each asking
// for one URL, read as fast as they come by one thread until Stop.
class Downloads {
public:
    Downloads(const std::vector<std::string>& requests)
    {
        for (const std::string& request : requests) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(8080);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
                ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                ADD_FAILURE() << "a browser could not connect or send";
            }
            fds.push_back(fd);
            received.push_back(0);
            firstBytes.emplace_back();
        }
        reader = std::thread([this] { Read(); });
    }
    ~Downloads()
    {
        Stop();
        for (const int fd : fds) {
            ::close(fd);
        }
    }
    void Stop()
    {
        stop = true;
        if (reader.joinable()) {
            reader.join();
        }
    }
    // Browsers that received at least `bytes`.
    int Receiving(long long bytes)
    {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const long long r : received) {
            n += r >= bytes ? 1 : 0;
        }
        return n;
    }
    // Browsers whose answer starts with text (of at most 64 bytes).
    int Starting(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const std::string& first : firstBytes) {
            n += first.rfind(text, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    // Browsers whose connection has ended.
    int Ended()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return ended;
    }

private:
    void Read()
    {
        std::vector<pollfd> polled;
        for (const int fd : fds) {
            polled.push_back({fd, POLLIN, 0});
        }
        std::vector<char> buffer(256 * 1024);
        while (!stop) {
            if (::poll(polled.data(), polled.size(), 50) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t n = ::recv(polled[i].fd, buffer.data(), buffer.size(), 0);
                std::lock_guard<std::mutex> guard(mutex);
                if (n <= 0) {
                    polled[i].fd = -1;  // poll skips it from now on
                    ++ended;
                    continue;
                }
                received[i] += n;
                if (firstBytes[i].size() < 64) {
                    firstBytes[i].append(buffer.data(), std::min<std::size_t>(64 - firstBytes[i].size(), n));
                }
            }
        }
    }

    std::vector<int> fds;
    std::mutex mutex;
    std::vector<long long> received;
    std::vector<std::string> firstBytes;
    int ended = 0;
    std::atomic<bool> stop{false};
    std::thread reader;
};

std::string GetFrom(unsigned short port, const std::string& path)
{
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// An origin whose responses never end: /fast as fast as they are taken,
// /slow a few bytes now and then.
OriginServer::Handler EndlessResponses()
{
    return [](OriginServer& server, TestSocket& connection, int) {
        const std::string head = connection.ReadHead(EndToEndMs);
        if (!connection.SendAll("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")) {
            return;
        }
        const bool fast = head.find("GET /fast") != std::string::npos;
        const std::string chunk(fast ? 64 * 1024 : 16, 'd');
        while (!server.Stopping() && connection.SendAll(chunk)) {
            if (!fast) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    };
}

// The figure the issue asks for (0.5 s on a plain build) is measured by
// hand and not held here: a test does not depend on the machine's speed.
TEST_F(ProgramTest, SigtermWithAHundredBusyDownloadsEndsEverySessionAndStoresTheLevel)
{
    OriginServer origin(EndlessResponses(), 128);
    Program program(folder / "config", start, false);
    ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.\n", EndToEndMs)) << program.out << program.err;
    std::vector<std::string> requests;
    for (int i = 0; i < 50; ++i) {
        requests.push_back(GetFrom(origin.Port(), "/fast"));
        requests.push_back(GetFrom(origin.Port(), "/slow"));
    }
    Downloads downloads(requests);
    // Every download is under way: a fast one has had a megabyte, a slow one its first bytes.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((downloads.Receiving(200) < 100 || downloads.Receiving(1024 * 1024) < 50) && Clock::now() < deadline) {
        program.WaitForOutput("never", 50);
    }
    ASSERT_EQ(downloads.Receiving(200), 100);
    ASSERT_GE(downloads.Receiving(1024 * 1024), 50);
    EXPECT_EQ(downloads.Ended(), 0);

    const auto signalled = Clock::now();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(30000), 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    RecordProperty("exit_seconds", std::to_string(seconds));
    std::printf("exit after SIGTERM with 100 busy downloads: %.3f s\n", seconds);
    downloads.Stop();
    EXPECT_EQ(Stored(RecvPermitSizeValue), "-1");
}

TEST_F(ProgramTest, TheSessionLimitAnswers503AndAnIdleBrowserIsCutWithALine)
{
    std::filesystem::remove_all(folder / "config");
    WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, IdleTimeoutValue, "1");
    WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, MaxSessionsValue, "1");
    OriginServer origin(EndlessResponses(), 16);
    Program program(folder / "config", start, false);
    ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.\n", EndToEndMs)) << program.out << program.err;

    // A browser that reads the head of an endless download and then nothing.
    TestSocket idle;
    ASSERT_TRUE(idle.Connect(8080));
    ASSERT_TRUE(idle.SendAll(GetFrom(origin.Port(), "/fast")));
    ASSERT_EQ(idle.ReadHead(EndToEndMs).rfind("HTTP/1.1 200 OK", 0), 0u);
    // Meanwhile the one session the settings allow is taken.
    int status = 0;
    const std::string refused = RunCommand(
        "curl -s -i --max-time 10 -x 127.0.0.1:8080 http://127.0.0.1:" + std::to_string(origin.Port()) + "/slow",
        &status);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("at most 1 sessions at once (its MaxSessions setting)"), std::string::npos) << refused;
    EXPECT_TRUE(program.WaitForOutput("<2> ← HTTP/1.1 503 Service Unavailable\n", EndToEndMs)) << program.out;
    EXPECT_TRUE(program.WaitForOutput(
        "<1> ← The browser took nothing for 1 s while there was more for it; the session ends.\n", 30000))
        << program.out;
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(EndToEndMs), 0);
}

// Sanitizer builds reserve terabytes of address space for their shadow
// memory; a limit on it does not apply to them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool UnderSanitizer = true;
#else
constexpr bool UnderSanitizer = false;
#endif

long long VirtualMemoryBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) {
            return std::atoll(line.c_str() + 7) * 1024;
        }
    }
    return 0;
}

// The program's address space is held to its idle size and room for the
// allocator's arenas and some threads, far less than a thread stack and
// buffers for each of a burst of browsers that all wait at once.
TEST_F(ProgramTest, ABurstUnderAMemoryLimitEndsSessionsNotTheProgram)
{
    if (UnderSanitizer) {
        GTEST_SKIP() << "a sanitizer build cannot run under a small address-space limit (RLIMIT_AS)";
    }
    constexpr int Burst = 500;
    const std::string body = PatternBytes(200 * 1000);
    // Each answer waits until the whole burst has reached the origin (or a
    // few seconds have passed), so every session the proxy could start is alive at once.
    OriginServer origin(
        [&](OriginServer& server, TestSocket& connection, int) {
            connection.ReadHead(EndToEndMs);
            server.WaitForConnections(Burst, 3000);
            connection.SendAll(HttpResponse(body));
        },
        Burst);
    Program program(folder / "config", start, false);
    ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.\n", EndToEndMs)) << program.out << program.err;
    const long long idle = VirtualMemoryBytes(program.Pid());
    ASSERT_GT(idle, 0);
    const auto room = static_cast<rlim_t>(idle + 576LL * 1024 * 1024);
    const rlimit limit{room, room};
    ASSERT_EQ(::prlimit(program.Pid(), RLIMIT_AS, &limit, nullptr), 0);

    {
        std::vector<std::string> requests(Burst, GetFrom(origin.Port(), "/burst"));
        Downloads burst(requests);
        // Until every browser has its answer, or its connection closed.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline && burst.Ended() < Burst) {
            program.WaitForOutput("never", 50);
        }
        program.Pump();
        EXPECT_EQ(burst.Ended(), Burst);
        // Memory ran out for some: they were told so.
        EXPECT_GT(burst.Starting("HTTP/1.1 503 Service Unavailable\r\n"), 0);
        std::printf("burst of %d under the limit: %d served, %d answered 503\n", Burst,
                    burst.Starting("HTTP/1.1 200 OK"), burst.Starting("HTTP/1.1 503"));
    }
    // The proxy answers afterwards, once memory is back.
    std::string answer;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        program.Pump();
        int status = 0;
        answer = RunCommand(
            "curl -s --max-time 10 -x 127.0.0.1:8080 http://127.0.0.1:" + std::to_string(origin.Port()) + "/after",
            &status);
        if (answer == body) {
            break;
        }
        program.WaitForOutput("never", 200);
    }
    EXPECT_TRUE(answer == body) << answer.size() << " bytes: " << answer.substr(0, 300) << "\n"
                                << program.out.substr(program.out.size() > 3000 ? program.out.size() - 3000 : 0)
                                << program.err;
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(20000), 0) << program.err;
    EXPECT_EQ(program.err.find("terminate"), std::string::npos) << program.err;
}

}  // namespace

namespace {

TEST_F(ProgramTest, SighupReReadsTheSettingsARunningDownloadTakesTheNewLevelAndOneLineSaysWhatChanged)
{
    const std::string body = PatternBytes(200000);
    OriginServer origin(OriginServer::Respond(HttpResponse(body)));
    const std::string port = std::to_string(origin.Port());
    // How the proxy answers a tunnel to the origin's port.
    const auto tunnel = [&port] {
        TestSocket client;
        EXPECT_TRUE(client.Connect(8080));
        EXPECT_TRUE(client.SendAll("CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"));
        return client.ReadHead(EndToEndMs).substr(0, 12);
    };
    WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvPermitSizeValue, "0");
    Program program(folder / "config", start, false);
    ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.\n", EndToEndMs)) << program.out << program.err;

    // At 250 bytes a second the body would take more than thirteen minutes.
    TestSocket browser;
    ASSERT_TRUE(browser.Connect(8080));
    ASSERT_TRUE(browser.SendAll("GET http://127.0.0.1:" + std::to_string(origin.Port()) +
                                "/big HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) + "\r\n\r\n"));
    const std::string head = browser.ReadHead(EndToEndMs);
    ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    const std::string first = browser.ReadExactly(100, EndToEndMs);
    ASSERT_EQ(first.size(), 100u);
    program.Signal(SIGHUP);
    ASSERT_TRUE(program.WaitForOutput("Settings re-read: nothing changed.\n", EndToEndMs)) << program.out;
    EXPECT_EQ(tunnel(), "HTTP/1.1 403");

    WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvPermitSizeValue, "-1");
    WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, ConnectPortsValue, ("443 " + port).c_str());
    WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, ListenAddressValue, "0.0.0.0");
    WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, "MaxSessions", "50");
    program.Signal(SIGHUP);
    const std::string rest = browser.ReadExactly(body.size() - first.size(), 30000);
    EXPECT_EQ(first + rest, body) << "the download went on at full power";
    const std::string line =
        "Settings re-read: receive level Full Power (no limit) (was 250 bytes/s); \"ConnectPorts\" 443 " + port +
        " (was 443); \"MaxSessions\" 50 (was 2000); \"ListenAddress\" 0.0.0.0 takes effect at the next start.\n";
    EXPECT_TRUE(program.WaitForOutput(line, EndToEndMs)) << program.out;
    EXPECT_EQ(tunnel(), "HTTP/1.1 200");

    // Back to a rate, of a line of the user's own; the address still waits for a restart.
    WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvPermitSizeValue, "8");
    WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvRatesValue,
                        "1000 2000 4000 8000 16000 32000 50000 187500 1250000");
    WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvSmoothValue, "1");
    WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvLatencyValue, "100");
    program.Signal(SIGHUP);
    EXPECT_TRUE(program.WaitForOutput(
        "Settings re-read: receive level 1250000 bytes/s (was Full Power (no limit)); \"RecvRates\" 1000 2000 4000 "
        "8000 16000 32000 50000 187500 1250000 (was 250 500 1000 1600 2000 4000 8000 16000 32000); \"RecvSmooth\" 1 "
        "(was 0); \"RecvLatency\" 100 ms (was 0 ms); \"ListenAddress\" 0.0.0.0 takes effect at the next start.\n",
        EndToEndMs))
        << program.out;
    program.Signal(SIGHUP);
    EXPECT_TRUE(program.WaitForOutput("\nSettings re-read: \"ListenAddress\" 0.0.0.0 takes effect at the next start.\n",
                                      EndToEndMs))
        << program.out;

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(EndToEndMs), 0);
    EXPECT_EQ(Count(program.out, "Settings re-read:"), 4) << program.out;
    EXPECT_EQ(Stored(RecvPermitSizeValue), "8");
}

// The lines of a text, without their line feeds.
std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

const std::string ProgramKeyLine = "[HKEY_CURRENT_USER\\SOFTWARE\\Zorvan Teskel\\Http Proxy Server]\n";

std::string WithLevel(const char* level)
{
    return "REGEDIT4\n\n" + ProgramKeyLine + "\"RecvPermitSize\"=\"" + level + "\"\n";
}

TEST_F(ProgramTest, SettingsProblemsAreToldOnStandardErrorWithWhatTheProgramDoesInstead)
{
    const std::filesystem::path dir = folder / "config" / "zorvan";
    const std::filesystem::path file = dir / "registry.reg";
    const auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
    const std::string told = "zorvan: the settings file " + file.string();
    const std::string levelLost = "zorvan-proxy: the receive level, Full Power (no limit), was not stored: ";
    const std::string notUsed = ", not a regular file; it is left as it is, the default settings are used and none "
                                "are stored";
    struct Case {
        const char* what;
        std::function<void()> make;
        bool fileOverride;
        const char* level;  // as the first line shows it
        std::vector<std::string> err;  // the start of each line on standard error
    };
    const std::vector<Case> cases = {
        {"a FIFO",
         [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         true,
         "Full Power (no limit)",
         {told + " is a FIFO" + notUsed,
          levelLost + "the settings file is not one that can be used; the next start will not apply it."}},
        {"a link to /dev/zero",
         [&] { std::filesystem::create_symlink("/dev/zero", file); },
         true,
         "Full Power (no limit)",
         {told + " is a symbolic link to a device" + notUsed,
          levelLost + "the settings file is not one that can be used; the next start will not apply it."}},
        {"unreadable",
         [&] {
             write(WithLevel("5"));
             std::filesystem::permissions(file, std::filesystem::perms::none);
         },
         false,
         "Full Power (no limit)",
         {told + " cannot be read (Permission denied); going on with the default settings, and none are stored",
          levelLost + "the settings file cannot be read; the next start will not apply it."}},
        {"in a read-only folder",
         [&] {
             write(WithLevel("9"));  // ignored, so the level stored at exit differs
             std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         },
         false,
         "Full Power (no limit)",
         {"zorvan-proxy: \"MainDirectory\" was not stored: the settings folder or file may not be written; a start "
          "with an argument will not use this directory.",
          levelLost + "the settings folder or file may not be written; the next start will not apply it."}},
        {"larger than 1 MiB",
         [&] { write(WithLevel("5") + "\"Filler\"=\"" + std::string(1 << 20, 'x') + "\"\n"); },
         true,
         "Full Power (no limit)",
         {told + " is larger than 1 MiB; moved aside as " + file.string() + ".damaged-"}},
        {"30,000 values",
         [&] {
             std::string text = WithLevel("3");
             for (int i = 0; i < 30000; ++i) {
                 text += "\"V" + std::to_string(i) + "\"=\"value " + std::to_string(i) + "\"\n";
             }
             write(text);
         },
         true,
         "1600 bytes/s",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder / "config");
        std::filesystem::create_directories(dir);
        c.make();
        Program program(folder / "config", start, false, {}, {}, c.fileOverride);
        // Read one value after the other, 30,000 values took 38 s before the
        // proxy listened; in linear time it is a fraction of a second.
        ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.\n", EndToEndMs)) << program.out << program.err;
        EXPECT_NE(program.out.find(std::string("receive level ") + c.level + "."), std::string::npos) << program.out;
        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait(EndToEndMs), 0);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        const std::vector<std::string> lines = LinesOf(program.err);
        ASSERT_EQ(lines.size(), c.err.size()) << program.err;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].rfind(c.err[i], 0), 0u) << lines[i] << "\ndoes not start with\n" << c.err[i];
        }
    }
}

// The settings folder locked by another process, as the program locks it.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& dir) : fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    }
    ~FolderLock() { Release(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    void Release()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    bool held = false;

private:
    int fd;
};

TEST_F(ProgramTest, ALockHeldElsewhereHoldsTheStartAndTheExitTwoSecondsAtMost)
{
    const std::filesystem::path dir = folder / "config" / "zorvan";
    const std::string told = "zorvan: another program has held the lock on the settings folder " + dir.string() +
        " for 2 s; going on without it\n";
    {
        SCOPED_TRACE("at start");
        WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvPermitSizeValue, "9");
        FolderLock lock(dir);
        ASSERT_TRUE(lock.held);
        Program program(folder / "config", start, false);
        ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.\n", EndToEndMs)) << program.out << program.err;
        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait(EndToEndMs), 0);
        EXPECT_EQ(program.err, told);
        lock.Release();
        EXPECT_EQ(Stored(RecvPermitSizeValue), "-1") << "stored without the lock";
    }
    {
        SCOPED_TRACE("at exit");
        WriteRegistryString(win32::HKEY_CURRENT_USER, SettingsKey, RecvPermitSizeValue, "9");
        Program program(folder / "config", start, false);
        ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.\n", EndToEndMs)) << program.out << program.err;
        FolderLock lock(dir);
        ASSERT_TRUE(lock.held);
        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait(EndToEndMs), 0);
        EXPECT_EQ(program.err, told);
        lock.Release();
        EXPECT_EQ(Stored(RecvPermitSizeValue), "-1");
    }
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE("during the start, signal " + std::to_string(signal));
        FolderLock lock(dir);
        ASSERT_TRUE(lock.held);
        Program program(folder / "config", start, false);
        ASSERT_TRUE(program.WaitForOpen(dir, EndToEndMs)) << "the program never waited for the lock";
        program.Signal(signal);
        EXPECT_EQ(program.Wait(EndToEndMs), 0);
    }
}

// One request through the proxy on a connection of its own; the answer,
// empty when none came within the deadline.
std::string ProxyGet(unsigned short origin, const std::string& path)
{
    TestSocket browser;
    if (!browser.Connect(8080)) {
        return std::string();
    }
    const std::string host = "127.0.0.1:" + std::to_string(origin);
    browser.SendAll("GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    bool closed = false;
    return browser.ReadUntilClose(EndToEndMs, &closed);
}

// Long request lines, so that 500 requests give far more log than the
// queue for standard output holds.
std::string LongPath(int i)
{
    return "/" + std::string(3000, 'a') + std::to_string(i);
}

constexpr const char* DroppedLine = " log lines were dropped: standard output did not take them in time";

TEST_F(ProgramTest, AReaderThatNeverReadsStandardOutputHoldsUpNoRequest)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("ok")));
    Program program(folder / "config", start, false);
    ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.\n", EndToEndMs)) << program.err;
    // From here on nothing reads standard output until all are answered.
    int answered = 0;
    for (int i = 0; i < 500 && answered == i; ++i) {
        const std::string answer = ProxyGet(origin.Port(), LongPath(i));
        answered += answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && answer.find("\r\n\r\nok") != std::string::npos;
    }
    EXPECT_EQ(answered, 500);
    ASSERT_TRUE(program.WaitForOutput(DroppedLine, EndToEndMs)) << program.out.size() << " bytes read";
    // Whole lines up to the count line, which stands where the lines were lost.
    const std::size_t count = program.out.rfind("\nzorvan-proxy: ");
    ASSERT_NE(count, std::string::npos);
    EXPECT_NE(program.out.find("<1> → GET http://"), std::string::npos);
    EXPECT_EQ(program.out.find("<500> "), std::string::npos) << "the last lines came while the queue was full";
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(EndToEndMs), 0);
    EXPECT_EQ(Count(program.out, DroppedLine), 1) << program.out.substr(count);
}

TEST_F(ProgramTest, ATerminalPausedWithCtrlSHoldsUpNoRequestNorTheExit)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("ok")));
    Program program(folder / "config", start, true);
    ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.", EndToEndMs)) << program.err;
    ASSERT_TRUE(program.Type("\x13"));  // XOFF, as Ctrl-S sends it
    int answered = 0;
    for (int i = 0; i < 500 && answered == i; ++i) {
        answered += ProxyGet(origin.Port(), LongPath(i)).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
    }
    EXPECT_EQ(answered, 500);
    ASSERT_TRUE(program.Type("\x11"));  // XON
    ASSERT_TRUE(program.WaitForOutput(DroppedLine, EndToEndMs)) << program.out.size() << " bytes read";
    EXPECT_EQ(ProxyGet(origin.Port(), "/after").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_TRUE(program.WaitForOutput("/after HTTP/1.1", EndToEndMs));
    // Paused again at the end: the exit does not wait for the terminal.
    ASSERT_TRUE(program.Type("\x13"));
    for (int i = 0; i < 200; ++i) {
        ProxyGet(origin.Port(), LongPath(i));
    }
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(EndToEndMs), 0);
}

TEST_F(ProgramTest, EscapeSequencesFromTheNetworkAreShownEscaped)
{
    OriginServer origin(OriginServer::Respond("HTTP/1.1 200 \x1b]0;TITLE\x07\x1b[2J\xc2\x9b"
                                              "31m\x9b"
                                              "0m\r\n"
                                              "Content-Length: 2\r\n\r\nok"));
    Program program(folder / "config", start, false);
    ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.\n", EndToEndMs)) << program.err;
    EXPECT_NE(ProxyGet(origin.Port(), "/a").find("\r\n\r\nok"), std::string::npos);
    ASSERT_TRUE(program.WaitForOutput("<1> ← recv", EndToEndMs)) << program.out;
    EXPECT_NE(program.out.find("<1> ← HTTP/1.1 200 \\x1b]0;TITLE\\x07\\x1b[2J\\xc2\\x9b31m\\x9b0m\n"),
              std::string::npos)
        << program.out;
    EXPECT_EQ(program.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(program.out.find('\x9b'), std::string::npos);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(EndToEndMs), 0);
}

}  // namespace
