#include "tests/proxy/TlsOrigin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/proxy/TestNet.h"

extern char** environ;

namespace {

constexpr int StartTimeoutMs = 15000;
constexpr int StopTimeoutMs = 5000;

}  // namespace

TlsOrigin::TlsOrigin(const std::string& directory)
{
    root = directory + "/root";
    certificate = directory + "/cert.pem";
    const std::string key = directory + "/key.pem";
    std::filesystem::create_directories(root);
    int status = -1;
    const std::string log = RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                       "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 -keyout " +
                                           key + " -out " + certificate + " 2>&1",
                                       &status);
    if (status != 0) {
        failure = "openssl could not make a certificate: " + log;
        return;
    }

    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) {
        failure = "pipe";
        return;
    }
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        failure = "pipe";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::string script = ZORVAN_TLS_ORIGIN_SCRIPT;
    std::string rootArgument = root;
    std::string certificateArgument = certificate;
    std::string keyArgument = key;
    char python[] = "python3";
    char rootFlag[] = "--root";
    char certificateFlag[] = "--cert";
    char keyFlag[] = "--key";
    char* arguments[] = {
        python,  script.data(),      rootFlag, rootArgument.data(), certificateFlag, certificateArgument.data(),
        keyFlag, keyArgument.data(), nullptr};
    const int spawned = posix_spawnp(&child, "python3", &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input = toChild[1];
    if (spawned != 0) {
        child = -1;
        ::close(fromChild[0]);
        failure = "python3 could not be started";
        return;
    }

    // The first line is the port.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartTimeoutMs);
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd ready{fromChild[0], POLLIN, 0};
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        char chunk[64];
        const ssize_t n = ::read(fromChild[0], chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        line.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fromChild[0]);
    const int number = std::atoi(line.c_str());
    if (number <= 0 || number > 65535) {
        failure = "the TLS origin did not start";
        Stop();
        return;
    }
    port = static_cast<unsigned short>(number);
}

TlsOrigin::~TlsOrigin()
{
    Stop();
}

void TlsOrigin::Serve(const std::string& name, const std::string& content)
{
    std::ofstream out(root + "/" + name, std::ios::binary);
    out << content;
}

void TlsOrigin::Stop()
{
    if (input >= 0) {
        ::close(input);
        input = -1;
    }
    if (child <= 0) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StopTimeoutMs);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child = -1;
    port = 0;
}
