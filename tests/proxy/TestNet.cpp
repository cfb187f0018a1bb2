#include "tests/proxy/TestNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The record of a numeric IPv4 or IPv6 address and a port; its length, 0 for
// text that is no address.
socklen_t Record(const char* address, unsigned short port, sockaddr_storage& record)
{
    record = {};
    auto* six = reinterpret_cast<sockaddr_in6*>(&record);
    if (::inet_pton(AF_INET6, address, &six->sin6_addr) == 1) {
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    auto* four = reinterpret_cast<sockaddr_in*>(&record);
    if (::inet_pton(AF_INET, address, &four->sin_addr) == 1) {
        four->sin_family = AF_INET;
        four->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    return 0;
}

// A listening socket on address:*port (0: the system chooses; *port tells).
int ListenOn(const char* address, int backlog, unsigned short* port)
{
    sockaddr_storage record;
    socklen_t length = Record(address, *port, record);
    const int fd = length == 0 ? -1 : ::socket(record.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    if (record.ss_family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&record), length) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&record), &length);
    *port = ntohs(reinterpret_cast<sockaddr_in*>(&record)->sin_port);
    return fd;
}

int ListenOnLoopback(int backlog, unsigned short* port)
{
    *port = 0;
    return ListenOn("127.0.0.1", backlog, port);
}

// The words of text separated by blanks.
std::vector<std::string> Words(const char* text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

}  // namespace

TestSocket::~TestSocket()
{
    Close();
}

bool TestSocket::Connect(unsigned short port)
{
    return ConnectTo("127.0.0.1", port);
}

bool TestSocket::ConnectTo(const char* address, unsigned short port)
{
    Close();
    sockaddr_storage record;
    const socklen_t length = Record(address, port, record);
    fd = length == 0 ? -1 : ::socket(record.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&record), length) != 0) {
        Close();
        return false;
    }
    ended = false;
    pending.clear();
    return true;
}

bool TestSocket::SendAll(const std::string& bytes)
{
    // Never blocks for good: waits in slices for room, gives up at a stop
    // request or after half a minute without progress.
    std::size_t sent = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            deadline = Clock::now() + std::chrono::seconds(30);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if ((stopFlag != nullptr && stopFlag->load()) || RemainingMs(deadline) == 0) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
    }
    return true;
}

std::size_t TestSocket::SendSome(const std::string& bytes, int timeoutMs)
{
    std::size_t sent = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            break;
        }
        const int left = RemainingMs(deadline);
        if (left == 0) {
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, left < 50 ? left : 50);
    }
    return sent;
}

int TestSocket::Fill(int timeoutMs)
{
    if (fd < 0 || ended) {
        return 0;
    }
    // In slices, so that a stop request is seen soon.
    pollfd p{fd, POLLIN, 0};
    int ready = 0;
    for (int left = timeoutMs; ready == 0;) {
        if (stopFlag != nullptr && stopFlag->load()) {
            ended = true;
            return -1;
        }
        const int slice = left < 50 ? left : 50;
        ready = ::poll(&p, 1, slice);
        left -= slice;
        if (ready == 0 && left <= 0) {
            return -2;
        }
    }
    if (ready < 0) {
        return errno == EINTR ? -2 : -1;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
        pending.append(chunk, static_cast<std::size_t>(n));
        return static_cast<int>(n);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return -2;
    }
    ended = true;
    return n == 0 ? 0 : -1;
}

std::string TestSocket::ReadHead(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::size_t end = pending.find("\r\n\r\n");
        std::size_t skip = 4;
        const std::size_t bare = pending.find("\n\n");
        if (bare != std::string::npos && (end == std::string::npos || bare < end)) {
            end = bare;
            skip = 2;
        }
        if (end != std::string::npos) {
            std::string head = pending.substr(0, end + skip);
            pending.erase(0, end + skip);
            return head;
        }
        const int left = RemainingMs(deadline);
        if (left == 0 || Fill(left) <= 0) {
            if (left == 0 || ended) {
                return std::string();
            }
        }
    }
}

std::string TestSocket::ReadExactly(std::size_t n, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pending.size() < n) {
        const int left = RemainingMs(deadline);
        if (left == 0) {
            break;
        }
        const int got = Fill(left);
        if (got == 0 || got == -1) {
            break;
        }
    }
    const std::size_t take = pending.size() < n ? pending.size() : n;
    std::string out = pending.substr(0, take);
    pending.erase(0, take);
    return out;
}

std::string TestSocket::ReadUntilClose(int timeoutMs, bool* closed)
{
    const bool done = WaitClosed(timeoutMs);
    if (closed != nullptr) {
        *closed = done;
    }
    std::string out;
    out.swap(pending);
    return out;
}

std::string TestSocket::ReadAvailable(int timeoutMs)
{
    if (pending.empty()) {
        Fill(timeoutMs);
    }
    std::string out;
    out.swap(pending);
    return out;
}

bool TestSocket::WaitClosed(int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ended) {
        const int left = RemainingMs(deadline);
        if (left == 0) {
            return false;
        }
        Fill(left);
    }
    return true;
}

void TestSocket::Reset()
{
    if (fd >= 0) {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Close();
    }
}

void TestSocket::ShutdownWrite()
{
    if (fd >= 0) {
        ::shutdown(fd, SHUT_WR);
    }
}

void TestSocket::Close()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

unsigned short TestSocket::LocalPort() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

std::string TestSocket::LocalAddress() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char text[INET6_ADDRSTRLEN] = "";
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        const void* bytes = address.ss_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
        ::inet_ntop(address.ss_family, bytes, text, sizeof text);
    }
    return text;
}

OriginServer::OriginServer(Handler connectionHandler, int backlog)
    : OriginServer(std::move(connectionHandler), "127.0.0.1", 0, backlog)
{
}

OriginServer::OriginServer(Handler connectionHandler, const char* addresses, unsigned short wantedPort, int backlog)
    : handler(std::move(connectionHandler)), port(wantedPort)
{
    for (const std::string& address : Words(addresses)) {
        const int fd = ListenOn(address.c_str(), backlog, &port);
        if (fd < 0) {
            port = 0;
            break;
        }
        listenFds.push_back(fd);
    }
    acceptThread = std::thread([this] { AcceptLoop(); });
}

OriginServer::~OriginServer()
{
    Stop();
}

void OriginServer::AcceptLoop()
{
    std::vector<pollfd> listening;
    for (int fd : listenFds) {
        listening.push_back(pollfd{fd, POLLIN, 0});
    }
    while (!stopping.load()) {
        if (::poll(listening.data(), listening.size(), 50) <= 0) {
            continue;
        }
        for (const pollfd& p : listening) {
            if ((p.revents & POLLIN) == 0) {
                continue;
            }
            const int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            const int index = accepted++;
            threads.emplace_back([this, fd, index] {
                TestSocket connection(fd);
                connection.StopWhen(&stopping);
                handler(*this, connection, index);
            });
            changed.notify_all();
        }
    }
}

void OriginServer::Stop()
{
    if (stopping.exchange(true)) {
        return;
    }
    if (acceptThread.joinable()) {
        acceptThread.join();
    }
    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> lock(mutex);
        running.swap(threads);
    }
    for (auto& t : running) {
        t.join();
    }
    for (int fd : listenFds) {
        ::close(fd);
    }
    listenFds.clear();
}

void OriginServer::HoldUntilStopped()
{
    while (!stopping.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int OriginServer::ConnectionCount()
{
    std::lock_guard<std::mutex> lock(mutex);
    return accepted;
}

bool OriginServer::WaitForConnections(int n, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return accepted >= n; });
}

void OriginServer::RecordHead(const std::string& head)
{
    std::lock_guard<std::mutex> lock(mutex);
    heads.push_back(head);
    changed.notify_all();
}

std::vector<std::string> OriginServer::Heads()
{
    std::lock_guard<std::mutex> lock(mutex);
    return heads;
}

bool OriginServer::WaitForHeads(std::size_t n, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return heads.size() >= n; });
}

OriginServer::Handler OriginServer::Respond(std::string response)
{
    return [response](OriginServer& server, TestSocket& connection, int) {
        server.RecordHead(connection.ReadHead(10000));
        connection.SendAll(response);
        connection.Close();
    };
}

PortHolder::PortHolder(const char* address, unsigned short port)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address, std::to_string(port).c_str(), &hints, &found) != 0) {
        return;
    }
    fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections of an earlier test may still be in TIME_WAIT on the port.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    listening = ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 5) == 0;
    ::freeaddrinfo(found);
}

PortHolder::~PortHolder()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

SilentListener::SilentListener(const char* address, unsigned short wantedPort) : at(address)
{
    port = wantedPort;
    listenFd = ListenOn(address, 0, &port);
    // One connection fills a queue of backlog 0; later SYNs are dropped.
    for (int i = 0; i < 2; ++i) {
        sockaddr_storage record;
        const socklen_t length = Record(address, port, record);
        const int fd = ::socket(record.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&record), length);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

SilentListener::~SilentListener()
{
    for (int fd : fillers) {
        ::close(fd);
    }
    if (listenFd >= 0) {
        ::close(listenFd);
    }
}

bool SilentListener::ConnectsHang(int probeMs)
{
    sockaddr_storage record;
    const socklen_t length = Record(at.c_str(), port, record);
    const int fd = ::socket(record.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&record), length);
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, probeMs);
    ::close(fd);
    return ready == 0;
}

unsigned short RefusingPort()
{
    unsigned short port = 0;
    const int fd = ListenOnLoopback(1, &port);
    ::close(fd);
    return port;
}

std::string HttpResponse(const std::string& body, const std::string& extraHeaders)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

std::string PatternBytes(std::size_t n)
{
    std::string bytes(n, '\0');
    unsigned state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(state >> 16);
    }
    return bytes;
}

std::string RunCommand(const std::string& command, int* status)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    const int result = ::pclose(pipe);
    *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

bool CommandSucceeds(const std::string& command)
{
    int status = 0;
    RunCommand(command + " >/dev/null 2>&1", &status);
    return status == 0;
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

ScratchFolder::ScratchFolder(const std::string& prefix, unsigned short port)
    : folder(std::filesystem::temp_directory_path() /
             (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(port)))
{
    std::filesystem::create_directories(folder);
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
