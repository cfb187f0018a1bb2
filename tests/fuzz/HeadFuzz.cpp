// libFuzzer target for what the engine does with a browser's head: line
// reading from a real loopback connection (ReadLine, with the session's head
// timer), header classification (ClassifyHeader), and the request rewrite
// (RequestHead, driven line by line as the session drives it) with the
// tunnel target of a CONNECT request. Each input is
// what a browser sends; beyond the sanitizers, every result is checked
// against what the input says it must be: a wrong line, a wrong class, a
// rewrite that invents bytes, or an upstream head that carries a credential,
// a second host or a line a proxy must refuse is a finding too.
//
// The first byte of an input is a length prefix, not head text: with its top
// bit set, the first line starts with (byte & 0x7f) KiB of 'a', which lets
// the fuzzer reach the line bound without generating 64 KiB inputs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/TextString.h"
#include "net/TcpSocket.h"
#include "platform/Win32.h"
#include "proxy/ConnectTarget.h"
#include "proxy/HeaderLines.h"
#include "proxy/RequestHead.h"
#include "tests/fuzz/Writer.h"

namespace {

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "head fuzz: %s\n", what);
        std::abort();
    }
}

// The listening side lives for the whole run; each input gets its own connection.
struct Listener {
    TcpSocket socket;
    unsigned short port = 0;

    Listener()
    {
        win32::WSADATA data{};
        Check(win32::WSAStartup(0x0202, &data) == 0, "WSAStartup failed");
        Check(socket.Create() != win32::INVALID_SOCKET, "no listening socket");
        win32::sockaddr_in address{};
        address.sin_family = static_cast<win32::SHORT>(win32::AF_INET);
        address.sin_addr.s_addr = win32::htonl(win32::INADDR_LOOPBACK);
        Check(win32::bind(socket.Handle(), reinterpret_cast<const win32::sockaddr*>(&address), sizeof address) == 0,
              "bind failed");
        Check(win32::listen(socket.Handle(), 16) == 0, "listen failed");
        int length = sizeof address;
        Check(win32::getsockname(socket.Handle(), reinterpret_cast<win32::sockaddr*>(&address), &length) == 0,
              "getsockname failed");
        port = win32::ntohs(address.sin_port);
    }
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// What ReadLine must give for the bytes up to the next LF: CRs dropped, cut at a NUL.
std::string ExpectedLine(const std::string& raw)
{
    std::string line;
    for (char c : raw) {
        if (c != '\r') {
            line += c;
        }
    }
    return line.substr(0, line.find('\0'));
}

void CheckClassification(const TextString& line)
{
    int colon = -1;
    TextString value("unset");
    const int headerClass = ClassifyHeader(line, &colon, &value);
    const char* found = std::strchr(line.data, ':');
    const int expectedColon = found != nullptr ? static_cast<int>(found - line.data) + 1 : 0;
    Check(colon == expectedColon, "colon position differs from the first ':'");
    if (expectedColon <= 1) {
        Check(headerClass == HeaderNoColon, "a line without a name is not HeaderNoColon");
        return;
    }
    std::string name(line.data, static_cast<std::size_t>(expectedColon - 1));
    for (char& c : name) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    static const char* const names[] = {
        "host",       "user-agent", "proxy-authorization", "proxy-connection", "referer", "content-length",
        "connection", "from",       "transfer-encoding"};
    int expected = HeaderOther;
    for (int i = 0; i < static_cast<int>(sizeof names / sizeof names[0]); ++i) {
        if (name == names[i]) {
            expected = HeaderHost + i;
        }
    }
    Check(headerClass == expected, "header class differs from its name");
    Check(headerClass > 0 && headerClass < HeaderClassCount, "header class out of range");
    // The value is the rest of the line, trimmed unless it is blanks only.
    std::string rest(found + 1);
    std::size_t first = 0;
    while (first < rest.size() && IsBlank(rest[first])) {
        ++first;
    }
    if (first < rest.size()) {
        std::size_t last = rest.size();
        while (IsBlank(rest[last - 1])) {
            --last;
        }
        rest = rest.substr(first, last - first);
    }
    Check(rest == value.data, "header value differs from the trimmed rest of the line");
}

std::string Trimmed(const std::string& text)
{
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && IsBlank(text[first])) {
        ++first;
    }
    while (last > first && IsBlank(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

void CheckRewrite(TextString& line)
{
    const std::string before(line.data);
    TextString out;
    int method = 0;
    RewriteRequestLine(line, out, &method);
    const std::string after(out.data);
    // Tokens are split at blanks and lose the blanks and tabs around them.
    const std::string first = Trimmed(before.substr(0, before.find(' ')));
    Check(method == (first == "GET" ? 2 : 1), "method differs from the first token");
    Check(after.size() <= before.size(), "the rewritten request line is longer than the line read");
    if (after != before) {
        // Only the target may change, and only by losing its scheme and authority.
        Check(after.rfind(first + " ", 0) == 0, "the rewrite changed the method");
        Check(after.find('/') != std::string::npos, "the rewrite lost the path");
        const std::size_t pathStart = first.size() + 1;
        const std::size_t pathEnd = after.find(' ', pathStart);
        Check(pathEnd != std::string::npos, "the rewrite lost the version");
        Check(before.find(after.substr(pathStart, pathEnd - pathStart)) != std::string::npos,
              "the rewritten path is not in the line read");
    }
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return text;
}

// What an accepted head may send upstream: lines the browser sent, with the
// proxy's own lines dropped, nothing that lets an origin read it another way.
void CheckUpstreamHead(const RequestHead& request, const std::vector<std::string>& sent)
{
    const std::string head(reinterpret_cast<const char*>(request.head.buffer),
                           static_cast<std::size_t>(request.head.WritePosition()));
    Check(head.size() <= static_cast<std::size_t>(MaxHeadLength), "the upstream head is over its bound");
    Check(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0,
          "the upstream head does not end with a blank line");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at + 2 < head.size();) {
        const std::size_t end = head.find("\r\n", at);
        lines.push_back(head.substr(at, end - at));
        at = end + 2;
    }
    Check(!lines.empty(), "the upstream head has no request line");
    std::string hostValue;
    int connectionClose = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        Check(line.find('\r') == std::string::npos && line.find('\n') == std::string::npos &&
                  line.find('\0') == std::string::npos,
              "an upstream line holds CR, LF or NUL");
        const std::size_t colon = line.find(':');
        Check(colon != std::string::npos && colon > 0, "an upstream header line has no name");
        Check(!IsBlank(line[colon - 1]), "an upstream header line has a blank before its colon");
        const std::string name = Lower(line.substr(0, colon));
        Check(name != "proxy-authorization", "the credential for the proxy goes to the origin");
        Check(name != "proxy-connection", "Proxy-Connection goes to the origin");
        if (name == "connection") {
            Check(line == "Connection: close", "a Connection line other than 'Connection: close' goes upstream");
            ++connectionClose;
            continue;
        }
        if (name == "host") {
            const std::string value = Lower(Trimmed(line.substr(colon + 1)));
            Check(hostValue.empty() || hostValue == value, "two different Host lines go upstream");
            hostValue = value;
        }
        const bool fromBrowser = std::find(sent.begin(), sent.end(), line) != sent.end();
        Check(fromBrowser || line == "User-Agent: Zorvan-Teskel/1.01", "an upstream line the browser did not send");
    }
    Check(connectionClose > 0, "the upstream head lacks 'Connection: close'");
    Check(!hostValue.empty(), "an accepted head without a Host line");
    Check(request.originPort >= 1 && request.originPort <= 65535, "the origin port is outside 1-65535");
    Check(request.originHost.Length() > 0, "the origin host is empty");
    Check(request.hasBody == 0 || request.keepAlive == 0, "a request with a body is kept alive");
    Check(request.problem == nullptr, "an accepted head has a problem");
}

// A tunnel target that is accepted names a host that the line holds and a port in range.
void CheckTunnelTarget(const TextString& requestLine)
{
    TextString host;
    int port = 0;
    if (ParseConnectTarget(requestLine, host, &port) == 0) {
        return;
    }
    const std::string line(requestLine.data);
    const std::string name(host.data);
    Check(port >= 1 && port <= 65535, "a tunnel to a port outside 1-65535");
    Check(!name.empty(), "a tunnel to an empty host");
    Check(line.find(name) != std::string::npos, "a tunnel host that the request line does not hold");
    Check(name.find_first_of(" \t/@") == std::string::npos, "a tunnel host with a blank, '/' or '@'");
    Check(IsConnectPortAllowed(DefaultConnectPorts, port) == (port == 443 ? 1 : 0),
          "the default tunnel ports allow another port than 443");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Listener listener;
    std::string input;
    if (size > 0 && (data[0] & 0x80) != 0) {
        input.assign(static_cast<std::size_t>(data[0] & 0x7f) * 1024, 'a');
    }
    if (size > 0) {
        input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    }

    const int writer = OpenWriter(listener.port, input.size());
    if (writer < 0) {
        std::fprintf(stderr, "head fuzz: connect to the listener: %s\n", std::strerror(-writer));
        std::abort();
    }
    std::unique_ptr<TcpSocket> browser = listener.socket.Accept();
    Check(browser != nullptr, "accept failed");
    Check(WriteAndHalfClose(writer, reinterpret_cast<const std::uint8_t*>(input.data()), input.size()),
          "cannot write the input");

    // Read as the session does: the request line, then header lines up to the
    // blank line, each handed to the request head, then the whole-head checks.
    RequestHead request;
    request.Reset();
    HeadTimer timer(3000, 30000);
    timer.Start();
    // The session reads a head once it has seen the browser's bytes.
    Check(browser->WaitReadable(3000) == 1, "the input is not readable");
    timer.Readable(*browser);
    TextString line;
    std::vector<std::string> sent;
    std::size_t at = 0;
    int result = HeadOk;
    for (int index = 0;; ++index) {
        const int read = ReadLine(*browser, line, &timer);
        const std::size_t lf = input.find('\n', at);
        if (read == LineTooLong) {
            Check(lf == std::string::npos || lf - at > static_cast<std::size_t>(MaxLineLength) + 1,
                  "LineTooLong for a line within the bound");
            Check(line.Length() == 0, "a line is kept after LineTooLong");
            result = HeadEnd;
            break;
        }
        Check(read != LineTimedOut, "the head timer ran out on bytes that were all there");
        if (read == LineFailed) {
            Check(line.Length() == 0, "a line is kept after LineFailed");
            Check(lf == std::string::npos, "LineFailed before the end of the input");
            result = HeadEnd;
            break;
        }
        Check(read == LineRead, "ReadLine gave an unknown result");
        Check(lf != std::string::npos, "a line was read without its LF");
        Check(lf - at <= static_cast<std::size_t>(MaxLineLength) + 1, "a line over the bound was read");
        Check(ExpectedLine(input.substr(at, lf - at)) == line.data, "the line read differs from the bytes sent");
        at = lf + 1;
        if (index == 0) {
            CheckRewrite(line);
            if (request.TakeRequestLine(line) != HeadOk) {
                result = HeadEnd;
                break;
            }
            continue;
        }
        if (line.Length() == 0) {
            break;
        }
        CheckClassification(line);
        sent.emplace_back(line.data);
        const int taken = request.TakeHeaderLine(line);
        if (taken == HeadEnd) {
            result = HeadEnd;
            break;
        }
        if (taken == HeadBad) {
            Check(request.problem != nullptr, "a refused line without a reason");
            result = HeadBad;
        }
    }
    if (result == HeadOk && IsConnectRequest(request.requestLine) == 1) {
        // A tunnel has no upstream head.
        CheckTunnelTarget(request.requestLine);
    } else if (result == HeadOk) {
        const int finished = request.Finish();
        if (finished == HeadOk) {
            CheckUpstreamHead(request, sent);
        } else if (finished == HeadBad) {
            Check(request.problem != nullptr, "a refused head without a reason");
        }
    }

    AbortWriter(writer);
    browser->Close();
    return 0;
}
