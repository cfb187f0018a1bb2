// Plain loopback sockets for the engine tests: a browser-side connection
// and a controllable origin server. Every read is bounded by a deadline, so
// a test that waits for something that never comes fails instead of hanging.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One connected TCP socket (either side). Owns its descriptor.
class TestSocket {
public:
    explicit TestSocket(int descriptor = -1) : fd(descriptor) { }
    ~TestSocket();
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    // Connects to 127.0.0.1:port; false on failure.
    bool Connect(unsigned short port);
    // Connects to address:port (a numeric IPv4 or IPv6 address); false on failure.
    bool ConnectTo(const char* address, unsigned short port);
    bool IsOpen() const { return fd >= 0; }
    bool SendAll(const std::string& bytes);
    // Sends as much of bytes as goes out within timeoutMs; the count sent.
    std::size_t SendSome(const std::string& bytes, int timeoutMs);
    // Reads up to the end of a head (CR LF CR LF, or LF LF); bytes after it
    // stay buffered for the next read. Empty when none came in time.
    std::string ReadHead(int timeoutMs);
    // Exactly n bytes, or what came before the deadline or the end.
    std::string ReadExactly(std::size_t n, int timeoutMs);
    // Everything until the peer closes; *closed tells whether it did in time.
    std::string ReadUntilClose(int timeoutMs, bool* closed = nullptr);
    // What is there within timeoutMs (at most one receive beyond the buffer).
    std::string ReadAvailable(int timeoutMs);
    // True when the peer closed (or reset) within timeoutMs; data read on
    // the way is kept in the buffer.
    bool WaitClosed(int timeoutMs);
    // Ends the sending direction (the peer reads an end of stream).
    void ShutdownWrite();
    // Closes with a reset (linger 0).
    void Reset();
    void Close();
    // Reads also end (as at a close) once *stop becomes true.
    void StopWhen(const std::atomic<bool>* stop) { stopFlag = stop; }
    // The local port and address ("127.0.0.1", "::1") of this socket.
    unsigned short LocalPort() const;
    std::string LocalAddress() const;

    // Bytes read but not yet handed out.
    std::string pending;

private:
    // One receive into `pending`: >0 bytes, 0 end, -1 error, -2 timeout.
    int Fill(int timeoutMs);

    int fd;
    bool ended = false;
    const std::atomic<bool>* stopFlag = nullptr;
};

// An origin server on 127.0.0.1, or on other numeric addresses ("::1",
// "127.0.0.1 ::1"), with one port for all of them (0: of the system's
// choice; Port() is 0 when the port could not be had). Every accepted
// connection runs `handler` on a thread of its own; after Stop (or at
// destruction) every read of a connection ends, and handlers that hold a
// connection open wait for Stopping().
class OriginServer {
public:
    using Handler = std::function<void(OriginServer& server, TestSocket& connection, int index)>;

    explicit OriginServer(Handler handler, int backlog = 16);
    OriginServer(Handler handler, const char* addresses, unsigned short port = 0, int backlog = 16);
    ~OriginServer();
    OriginServer(const OriginServer&) = delete;
    OriginServer& operator=(const OriginServer&) = delete;

    unsigned short Port() const { return port; }
    void Stop();
    int ConnectionCount();
    // True when at least n connections were accepted within timeoutMs.
    bool WaitForConnections(int n, int timeoutMs);
    bool Stopping() const { return stopping.load(); }
    // Holds the connection open until Stop.
    void HoldUntilStopped();

    // Heads read by the handlers that call RecordHead, in order of arrival.
    void RecordHead(const std::string& head);
    std::vector<std::string> Heads();
    bool WaitForHeads(std::size_t n, int timeoutMs);

    // Handler helpers. The usual answer: read the head, record it, send the
    // response, close.
    static Handler Respond(std::string response);

private:
    void AcceptLoop();

    Handler handler;
    std::vector<int> listenFds;
    unsigned short port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread> threads;
    std::vector<std::string> heads;
    int accepted = 0;
};

// Holds address:port (a numeric IPv4 or IPv6 address) as another program's
// listener would; `listening` tells whether it could.
class PortHolder {
public:
    explicit PortHolder(const char* address = "127.0.0.1", unsigned short port = 8080);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    int fd = -1;
    bool listening = false;
};

// A listening socket whose queue is full: a connect to it neither succeeds
// nor fails (the SYN is dropped), like an origin that never answers. On
// address:port (port 0: the system chooses).
class SilentListener {
public:
    explicit SilentListener(const char* address = "127.0.0.1", unsigned short port = 0);
    ~SilentListener();
    unsigned short Port() const { return port; }
    // True when a fresh connect stays pending for probeMs.
    bool ConnectsHang(int probeMs);

private:
    std::string at;
    int listenFd = -1;
    unsigned short port = 0;
    std::vector<int> fillers;
};

// A port on 127.0.0.1 where nothing listens (connects are refused).
unsigned short RefusingPort();

// An HTTP response with Content-Length, for handlers.
std::string HttpResponse(const std::string& body, const std::string& extraHeaders = "");
// n bytes of a repeating, position-dependent pattern.
std::string PatternBytes(std::size_t n);

// Runs a command with /bin/sh, returns its standard output; *status gets
// the exit status (-1 when it could not run).
std::string RunCommand(const std::string& command, int* status);
// Whether a shell command line (tool version checks) exits with 0.
bool CommandSucceeds(const std::string& command);
// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// A folder of one test's own under the temporary directory, named after
// the process and the engine's port; removed with its content at the end.
class ScratchFolder {
public:
    ScratchFolder(const std::string& prefix, unsigned short port);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string Path(const char* name) const { return (folder / name).string(); }
    std::string Folder() const { return folder.string(); }

private:
    std::filesystem::path folder;
};
