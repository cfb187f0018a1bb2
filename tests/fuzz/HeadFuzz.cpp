// libFuzzer target for what the engine does with a browser's head: line
// reading from a real loopback connection (ReadLine), header classification
// (ClassifyHeader), the request-line rewrite and the head it builds. Each
// input is what a browser sends; beyond the sanitizers, every result is
// checked against what the input says it must be, so a wrong line, a wrong
// class or a rewrite that invents bytes is a finding too.
//
// The first byte of an input is a length prefix, not head text: with its top
// bit set, the first line starts with (byte & 0x7f) KiB of 'a', which lets
// the fuzzer reach the line bound without generating 64 KiB inputs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MemoryStream.h"
#include "foundation/TextString.h"
#include "net/TcpSocket.h"
#include "platform/Win32.h"
#include "proxy/HeaderLines.h"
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
    static const char* const names[] = {"host",    "user-agent",     "proxy-authorization", "proxy-connection",
                                        "referer", "content-length", "connection",          "from"};
    int expected = HeaderOther;
    for (int i = 0; i < 8; ++i) {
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
    // blank line, building the upstream head on the way.
    MemoryStream head(1024, 1024);
    TextString line;
    std::size_t at = 0;
    for (int index = 0;; ++index) {
        const int result = ReadLine(*browser, line);
        const std::size_t lf = input.find('\n', at);
        if (result == LineTooLong) {
            Check(lf == std::string::npos || lf - at > static_cast<std::size_t>(MaxLineLength) + 1,
                  "LineTooLong for a line within the bound");
            Check(line.Length() == 0, "a line is kept after LineTooLong");
            break;
        }
        if (result == LineFailed) {
            Check(line.Length() == 0, "a line is kept after LineFailed");
            Check(lf == std::string::npos, "LineFailed before the end of the input");
            break;
        }
        Check(result == LineRead, "ReadLine gave an unknown result");
        Check(lf != std::string::npos, "a line was read without its LF");
        Check(lf - at <= static_cast<std::size_t>(MaxLineLength) + 1, "a line over the bound was read");
        Check(ExpectedLine(input.substr(at, lf - at)) == line.data, "the line read differs from the bytes sent");
        at = lf + 1;
        const int written = head.WritePosition();
        if (index == 0) {
            CheckRewrite(line);
        } else {
            if (line.Length() == 0) {
                break;
            }
            CheckClassification(line);
        }
        if (WriteHeadLine(head, line.data) == 0) {
            Check(written + line.Length() + 2 > MaxHeadLength, "WriteHeadLine refused a line that fits");
            break;
        }
        Check(head.WritePosition() <= MaxHeadLength, "the head grew past its bound");
    }

    AbortWriter(writer);
    browser->Close();
    return 0;
}
