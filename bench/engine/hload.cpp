// hload: a bounded HTTP/1.1 load client for the engine benchmark, on 127.0.0.1 only.
//
// wrk counts a proxy's close without "Connection: close" as a read error and starts its latency
// after the connect, which hides connection attempts the kernel dropped. hload counts a request
// only when the whole response arrived (status 200, the body its Content-Length and, when the
// target gives one, its expected size), and its latency runs from the connect (or, on a reused
// connection, from the send) to the last body byte.
//
//   hload -p PORT [-o] [-m close|ka|none] [-c CONNS] [-d SECONDS] [-n REQUESTS] (-u URL [-s SIZE] | -f FILE [-P])
//     -p  port on 127.0.0.1 (the proxy, or the origin itself with -o)
//     -o  origin form (the path alone on the request line), for runs straight against the origin
//     -m  close: "Connection: close", one new connection per request, the server's close awaited
//         ka: "Proxy-Connection: Keep-Alive"; a close found on reuse is a counted reconnect
//         none: no connection header (HTTP/1.1 persistence, for keep-alive runs against the origin)
//     -c  parallel connections, one thread each; -d time bound in seconds (default 10);
//     -n  requests in all (0: until the time bound)
//     -u  one target URL that every connection repeats, -s its expected body size
//     -f  a file of "URL SIZE" lines, taken in turn
//     -P  page mode: the first line alone on connection 0, then every other line once, by all
//         connections (connection 0 keeps its connection)
// Prints one line:
//   RESULT ok=.. bad=.. err=.. reconnects=.. conns=.. body_bytes=.. wall_s=.. rps=.. MBps=.. p50_us=.. p99_us=..
//   max_us=..
// Exit code 0 when every request was answered whole, 1 otherwise, 2 on bad arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Target {
    std::string url;
    long size = -1;
    std::string request;
};

struct Options {
    int port = 0;
    bool originForm = false;
    std::string mode = "close";
    int connections = 1;
    double seconds = 10;
    long requests = 0;
    bool page = false;
};

enum class Outcome { Ok, Bad, ClosedFirst, Failed };

Options options;
std::vector<Target> targets;
std::atomic<long> nextIndex{0}, okCount{0}, badCount{0}, errorCount{0}, reconnects{0}, connects{0}, bodyBytes{0};
std::chrono::steady_clock::time_point deadline;
std::mutex printLock;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool BuildRequest(Target& t)
{
    const auto scheme = t.url.find("://");
    if (scheme == std::string::npos) {
        std::fprintf(stderr, "hload: bad url %s\n", t.url.c_str());
        return false;
    }
    const auto start = scheme + 3;
    const auto slash = t.url.find('/', start);
    const std::string hostPort = t.url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (hostPort.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "hload: loopback only: %s\n", t.url.c_str());
        return false;
    }
    const std::string path = slash == std::string::npos ? "/" : t.url.substr(slash);
    const char* header = options.mode == "close" ? "Connection: close\r\n"
        : options.mode == "ka"                   ? "Proxy-Connection: Keep-Alive\r\n"
                                                 : "";
    t.request = "GET " + (options.originForm ? path : t.url) + " HTTP/1.1\r\nHost: " + hostPort +
        "\r\nUser-Agent: hload/1\r\nAccept: */*\r\n" + header + "\r\n";
    return true;
}

int Dial()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds every wait, so a stalled proxy cannot hold a thread past the run.
    const timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        close(fd);
        return -1;
    }
    ++connects;
    return fd;
}

// One request and its response on fd. serverClosed: the server closed after the body.
Outcome Exchange(int fd, const Target& t, std::vector<char>& buffer, bool& serverClosed, long& body)
{
    serverClosed = false;
    body = 0;
    if (send(fd, t.request.data(), t.request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(t.request.size())) {
        return Outcome::ClosedFirst;
    }
    std::size_t have = 0;
    std::size_t headEnd = 0;
    while (headEnd == 0) {
        const ssize_t n = recv(fd, buffer.data() + have, buffer.size() - 1 - have, 0);
        if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {
            return have == 0 ? Outcome::ClosedFirst : Outcome::Failed;
        }
        if (n < 0) {
            return Outcome::Failed;
        }
        have += static_cast<std::size_t>(n);
        buffer[have] = '\0';
        if (const char* end = std::strstr(buffer.data(), "\r\n\r\n")) {
            headEnd = static_cast<std::size_t>(end - buffer.data()) + 4;
        } else if (have >= buffer.size() - 1) {
            return Outcome::Failed;
        }
    }
    int status = 0;
    std::sscanf(buffer.data(), "HTTP/%*s %d", &status);
    long length = -1;
    for (const char* line = buffer.data(); line != nullptr && line < buffer.data() + headEnd;) {
        if (strncasecmp(line, "Content-Length:", 15) == 0) {
            length = std::atol(line + 15);
        }
        const char* next = std::strstr(line, "\r\n");
        line = next != nullptr ? next + 2 : nullptr;
    }
    body = static_cast<long>(have - headEnd);
    while (length < 0 || body < length) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0 || (n < 0 && length < 0 && errno == ECONNRESET)) {
            serverClosed = true;
            break;
        }
        if (n < 0) {
            return Outcome::Failed;
        }
        body += n;
    }
    if (status != 200 || (length >= 0 && body != length) || (t.size >= 0 && body != t.size)) {
        return Outcome::Bad;
    }
    return Outcome::Ok;
}

long TakeIndex()
{
    const long i = nextIndex++;
    if (options.page) {
        return i < static_cast<long>(targets.size()) ? i : -1;
    }
    if (options.requests > 0 && i >= options.requests) {
        return -1;
    }
    return i % static_cast<long>(targets.size());
}

void OneRequest(std::vector<uint32_t>& latencies, int& fd, const Target& t, std::vector<char>& buffer)
{
    const double start = Now();
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool fresh = false;
        if (fd < 0) {
            fd = Dial();
            fresh = true;
            if (fd < 0) {
                ++errorCount;
                return;
            }
        }
        bool closed = false;
        long body = 0;
        const Outcome outcome = Exchange(fd, t, buffer, closed, body);
        if (outcome == Outcome::ClosedFirst && !fresh) {
            ++reconnects;
            close(fd);
            fd = -1;
            continue;
        }
        if (outcome == Outcome::Ok) {
            latencies.push_back(static_cast<uint32_t>(std::min((Now() - start) * 1e6, 4e9)));
            ++okCount;
            bodyBytes += body;
            if (options.mode == "close" && !closed) {
                // The proxy closes first, as it does for a browser; SO_RCVTIMEO bounds the wait.
                char rest[256];
                while (recv(fd, rest, sizeof rest, 0) > 0) {
                }
                closed = true;
            }
        } else {
            ++(outcome == Outcome::Bad ? badCount : errorCount);
            std::lock_guard<std::mutex> guard(printLock);
            std::fprintf(stderr, "hload: %s %s body=%ld errno=%d\n", outcome == Outcome::Bad ? "BAD" : "ERR",
                         t.url.c_str(), body, errno);
            closed = true;
        }
        if (closed) {
            close(fd);
            fd = -1;
        }
        return;
    }
    ++errorCount;
}

void Worker(std::vector<uint32_t>& latencies, int fd)
{
    std::vector<char> buffer(256 * 1024);
    while (std::chrono::steady_clock::now() < deadline) {
        const long i = TakeIndex();
        if (i < 0) {
            break;
        }
        OneRequest(latencies, fd, targets[static_cast<std::size_t>(i)], buffer);
    }
    if (fd >= 0) {
        close(fd);
    }
}

bool ReadTargets(const char* path)
{
    std::ifstream in(path);
    if (!in) {
        std::perror(path);
        return false;
    }
    Target t;
    while (in >> t.url >> t.size) {
        targets.push_back(t);
    }
    return !targets.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    const char* url = nullptr;
    const char* file = nullptr;
    long size = -1;
    int c = 0;
    while ((c = getopt(argc, argv, "p:om:c:d:n:u:s:f:P")) != -1) {
        switch (c) {
        case 'p':
            options.port = std::atoi(optarg);
            break;
        case 'o':
            options.originForm = true;
            break;
        case 'm':
            options.mode = optarg;
            break;
        case 'c':
            options.connections = std::max(1, std::atoi(optarg));
            break;
        case 'd':
            options.seconds = std::atof(optarg);
            break;
        case 'n':
            options.requests = std::atol(optarg);
            break;
        case 'u':
            url = optarg;
            break;
        case 's':
            size = std::atol(optarg);
            break;
        case 'f':
            file = optarg;
            break;
        case 'P':
            options.page = true;
            break;
        default:
            return 2;
        }
    }
    if (options.port <= 0 || options.port > 65535 || (url == nullptr && file == nullptr) ||
        (options.mode != "close" && options.mode != "ka" && options.mode != "none")) {
        std::fputs(
            "usage: hload -p PORT [-o] [-m close|ka|none] [-c N] [-d S] [-n N] (-u URL [-s SIZE] | -f FILE [-P])\n",
            stderr);
        return 2;
    }
    if (url != nullptr) {
        targets.push_back(Target{url, size, {}});
    } else if (!ReadTargets(file)) {
        return 2;
    }
    for (Target& t : targets) {
        if (!BuildRequest(t)) {
            return 2;
        }
    }

    const int count = options.connections;
    std::vector<std::vector<uint32_t>> latencies(static_cast<std::size_t>(count));
    const double start = Now();
    deadline = std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(options.seconds));
    int firstFd = -1;
    if (options.page) {
        // The page itself first, alone, as a browser loads it before its objects.
        std::vector<char> buffer(256 * 1024);
        nextIndex = 1;
        OneRequest(latencies[0], firstFd, targets[0], buffer);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back(Worker, std::ref(latencies[static_cast<std::size_t>(i)]), i == 0 ? firstFd : -1);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const double wall = Now() - start;

    std::vector<uint32_t> all;
    for (const auto& l : latencies) {
        all.insert(all.end(), l.begin(), l.end());
    }
    std::sort(all.begin(), all.end());
    const std::size_t n = all.size();
    const auto at = [&](double q) { return n == 0 ? 0u : all[std::min(n - 1, static_cast<std::size_t>(n * q))]; };
    const long ok = okCount;
    const long bytes = bodyBytes;
    std::printf("RESULT ok=%ld bad=%ld err=%ld reconnects=%ld conns=%ld body_bytes=%ld wall_s=%.4f rps=%.1f MBps=%.2f "
                "p50_us=%u p99_us=%u max_us=%u\n",
                ok, badCount.load(), errorCount.load(), reconnects.load(), connects.load(), bytes, wall, ok / wall,
                bytes / wall / 1e6, at(0.50), at(0.99), n == 0 ? 0u : all[n - 1]);
    return (badCount != 0 || errorCount != 0) ? 1 : 0;
}
