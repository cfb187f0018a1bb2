// The layer's main: command-line text and arguments, SIGPIPE ignored, SIGINT
// and SIGTERM as the main thread's quit message, SIGHUP as WM_SETTINGCHANGE
// for its windows. Runs the probe program as a child process.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/Deadline.h"

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string output;

    // softDescriptors > 0: the child starts with that soft descriptor limit.
    explicit Child(const std::vector<std::string>& args, rlim_t softDescriptors = 0)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            rlimit limit{};
            if (softDescriptors > 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
                limit.rlim_cur = std::min(softDescriptors, limit.rlim_max);
                setrlimit(RLIMIT_NOFILE, &limit);
            }
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
    }
    ~Child()
    {
        if (out >= 0)
            close(out);
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Reads until the output holds text or the time is up.
    bool ReadUntil(const std::string& text, int timeoutMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (output.find(text) == std::string::npos) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0)
                return false;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                return false;
            char buf[256];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                return false;
            output.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // The exit status, or -1 when the child did not end in time.
    int Wait(int timeoutMs)
    {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }
};

class MainTest : public ::testing::TestWithParam<int> { };

}  // namespace

TEST_P(MainTest, SignalBecomesTheQuitMessage)
{
    Child child({ZORVAN_MAIN_PROBE, "alpha", "two words", "", "z"});
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.ReadUntil("ready\n", EndToEndMs)) << child.output;
    EXPECT_NE(child.output.find("command line: [alpha two words  z]\n"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("instance: program\n"), std::string::npos);
    EXPECT_NE(child.output.find("arguments: 5, first [alpha]\n"), std::string::npos) << child.output;
    kill(child.pid, GetParam());
    EXPECT_TRUE(child.ReadUntil("quit 0\n", EndToEndMs)) << child.output;
    EXPECT_EQ(child.Wait(EndToEndMs), 7);
}

TEST_P(MainTest, ASecondSignalEndsTheProcessAtOnce)
{
    Child child({ZORVAN_MAIN_PROBE, "linger"});
    ASSERT_TRUE(child.ReadUntil("ready\n", EndToEndMs)) << child.output;
    kill(child.pid, GetParam());
    ASSERT_TRUE(child.ReadUntil("quit 0\n", EndToEndMs)) << child.output;
    kill(child.pid, GetParam());
    EXPECT_EQ(child.Wait(EndToEndMs), 128 + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, MainTest, ::testing::Values(SIGINT, SIGTERM));

TEST(Main, SighupBecomesASettingChangeForTheWindowsEvenWhenItCameBeforeThem)
{
    Child child({ZORVAN_MAIN_PROBE, "window"});
    ASSERT_TRUE(child.ReadUntil("ready\n", 10000)) << child.output;
    ASSERT_TRUE(child.ReadUntil("settingchange\n", 10000)) << "the SIGHUP sent before the window: " << child.output;
    child.output.clear();
    kill(child.pid, SIGHUP);
    EXPECT_TRUE(child.ReadUntil("settingchange\n", 10000)) << child.output;
    kill(child.pid, SIGTERM);
    EXPECT_TRUE(child.ReadUntil("quit 0\n", 10000)) << child.output;
    EXPECT_EQ(child.output.find("settingchange\nsettingchange"), std::string::npos) << "one message a signal";
    EXPECT_EQ(child.Wait(10000), 7);
}

TEST(Main, NoArgumentsGiveAnEmptyCommandLine)
{
    Child child({ZORVAN_MAIN_PROBE});
    ASSERT_TRUE(child.ReadUntil("ready\n", EndToEndMs)) << child.output;
    EXPECT_NE(child.output.find("command line: []\n"), std::string::npos) << child.output;
    kill(child.pid, SIGTERM);
    EXPECT_EQ(child.Wait(EndToEndMs), 7);
}

TEST(Main, RaisesTheSoftDescriptorLimitToTheHardOne)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 64)
        GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
    Child child({ZORVAN_MAIN_PROBE}, 64);
    ASSERT_TRUE(child.ReadUntil("ready\n", EndToEndMs)) << child.output;
    EXPECT_NE(child.output.find("descriptors: soft at hard\n"), std::string::npos) << child.output;
    kill(child.pid, SIGTERM);
    EXPECT_EQ(child.Wait(EndToEndMs), 7);
}
