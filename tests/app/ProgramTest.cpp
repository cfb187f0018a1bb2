// The program itself, run as a user runs it without a display: its first
// line, the finished session lines on standard output (coloured on a
// terminal), curl through it to a real origin, and Ctrl-C or SIGTERM ending
// it the way "Quit" does.
#include "app/Settings.h"
#include "tests/proxy/TestNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* StartFailedText =
    "Http Proxy Server の起動に失敗しました。 特定のポートが使用されている可能性があります";

using Clock = std::chrono::steady_clock;

// zorvan-proxy as a child process with its own settings folder and start
// directory; standard output (a pipe, or a terminal) and standard error are
// collected.
class Program {
public:
    Program(const std::filesystem::path& config, const std::filesystem::path& start, bool terminal)
    {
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
            ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            ::setenv("ZORVAN_BACKEND", "headless", 1);
            ::unsetenv("DISPLAY");
            ::execl(ZORVAN_PROGRAM, ZORVAN_PROGRAM, static_cast<char*>(nullptr));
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
        ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.\n", 10000)) << program.out << program.err;
        EXPECT_EQ(program.out, firstLine);

        EXPECT_EQ(Curl(origin.Port(), "/page"), std::string(2500, 'p'));
        const std::string stats = "<1> ← recv    2500 /    2500 Byte (";
        ASSERT_TRUE(program.WaitForOutput(stats, 5000)) << program.out;
        EXPECT_EQ(
            Count(program.out, "<1> → GET http://127.0.0.1:" + std::to_string(origin.Port()) + "/page HTTP/1.1\n"), 1);
        EXPECT_EQ(Count(program.out, "<1> ← HTTP/1.1 200 OK\n"), 1);
        EXPECT_EQ(Count(program.out, "<1> ← recv"), 1) << "the statistics line once, when the transfer ended";
        EXPECT_EQ(program.out.find('\x1b'), std::string::npos) << "no colours on a pipe";

        program.Signal(c.signal);
        EXPECT_EQ(program.Wait(10000), 0);
        EXPECT_EQ(program.err.find("[message box]"), std::string::npos) << program.err;
        EXPECT_EQ(Stored(MainDirectoryValue), start.string());
        EXPECT_EQ(Stored(RecvPermitSizeValue), c.level != nullptr ? c.level : "-1");
    }
}

TEST_F(ProgramTest, OnATerminalEachSessionHasItsColour)
{
    OriginServer origin(OriginServer::Respond(HttpResponse("tty")));
    Program program(folder / "config", start, true);
    ASSERT_TRUE(program.WaitForOutput("Ctrl-C to stop.", 10000)) << program.out << program.err;
    EXPECT_EQ(Curl(origin.Port(), "/"), "tty");
    EXPECT_EQ(Curl(origin.Port(), "/", "[::1]:8080"), "tty");
    ASSERT_TRUE(program.WaitForOutput("<2> ← recv", 5000)) << program.out;
    // Session 1 in red, session 2 in green; the terminal turns LF into CR LF.
    EXPECT_NE(program.out.find("\x1b[38;2;255;0;0m<1> → GET http://127.0.0.1:"), std::string::npos) << program.out;
    EXPECT_NE(program.out.find("\x1b[38;2;0;200;0m<2> ← HTTP/1.1 200 OK\x1b[0m\r\n"), std::string::npos);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(10000), 0);
}

TEST_F(ProgramTest, APortThatIsTakenEndsTheProgramWithOneBoxAndExitCodeZero)
{
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(8080);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connections of an earlier run may still be in TIME_WAIT on the port.
    const int reuse = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(holder, 5), 0);

    Program program(folder / "config", start, false);
    EXPECT_EQ(program.Wait(10000), 0);
    ::close(holder);
    EXPECT_EQ(Count(program.err, StartFailedText), 1) << program.err;
    EXPECT_EQ(Count(program.err, "[message box]"), 1) << program.err;
    EXPECT_EQ(program.out.find("listens on"), std::string::npos) << program.out;
    EXPECT_EQ(Stored(RecvPermitSizeValue), "-1");
}

}  // namespace
