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
#include <cctype>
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
#include "tests/fuzz/Listener.h"
#include "tests/fuzz/Writer.h"

namespace {

void Check(bool condition, const char* what)
{
    FuzzCheck(condition, "head", what);
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsControl(char c)
{
    const unsigned char byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

// What ReadLine (refusing control characters) must give for the input from
// `at`: its result, the line (CRs dropped) and where the next line starts.
int ExpectedRead(const std::string& input, std::size_t at, std::string& line, std::size_t* next)
{
    line.clear();
    std::size_t received = 0;
    for (std::size_t i = at; i < input.size(); ++i) {
        const char c = input[i];
        if (c == '\n') {
            *next = i + 1;
            return LineRead;
        }
        if (++received > static_cast<std::size_t>(MaxLineLength) + 1) {
            return LineTooLong;
        }
        if (c == '\r') {
            continue;
        }
        if (IsControl(c)) {
            return LineControl;
        }
        line += c;
    }
    return LineFailed;
}

bool IsTokenByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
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

// The rewrite as the rules say it: an absolute-form target loses its scheme
// and authority (a bare query gets a "/") and its fragment; with nothing
// after the authority it stays absolute without the fragment; any other
// target stays.
std::string ExpectedRewrite(const std::string& line)
{
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (first == std::string::npos || first == last) {
        return line;
    }
    std::string target = line.substr(first + 1, last - first - 1);
    std::size_t c = 0;
    if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) {
        return line;
    }
    while (c < target.size() &&
           (std::isalnum(static_cast<unsigned char>(target[c])) || target[c] == '+' || target[c] == '-' ||
            target[c] == '.')) {
        ++c;
    }
    if (target.compare(c, 3, "://") != 0) {
        return line;
    }
    const std::size_t authorityEnd = target.find_first_of("/?#", c + 3);
    if (authorityEnd == std::string::npos) {
        return line;
    }
    target = target.substr(0, target.find('#', authorityEnd));
    std::string rest = target.substr(authorityEnd);
    if (rest.empty()) {
        rest = target;
    } else if (rest[0] == '?') {
        rest = "/" + rest;
    }
    return line.substr(0, first + 1) + rest + line.substr(last);
}

void CheckRewrite(TextString& line)
{
    const std::string before(line.data);
    TextString out;
    int method = 0;
    RewriteRequestLine(line, out, &method);
    const std::string first = before.substr(0, before.find(' '));
    Check(method == (first == "GET" ? 2 : 1), "method differs from the first token");
    Check(ExpectedRewrite(before) == out.data, "the rewritten request line differs from the rules");
}

// "method SP target SP HTTP/1.x": the only request line that may go upstream.
bool IsRequestLineText(const std::string& line)
{
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (first == std::string::npos || first == 0 || last == first || last == first + 1) {
        return false;
    }
    for (std::size_t i = 0; i < first; ++i) {
        if (!IsTokenByte(line[i])) {
            return false;
        }
    }
    for (std::size_t i = first + 1; i < last; ++i) {
        if (line[i] == ' ' || line[i] == '\t' || IsControl(line[i])) {
            return false;
        }
    }
    const std::string version = line.substr(last + 1);
    return version.size() == 8 && version.compare(0, 7, "HTTP/1.") == 0 && version[7] >= '0' && version[7] <= '9';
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
    Check(IsRequestLineText(lines[0]), "the upstream request line is not method, target and HTTP/1 version");
    std::string hostValue;
    int transferCodings = 0;
    int connectionClose = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        Check(line.find('\r') == std::string::npos && line.find('\n') == std::string::npos &&
                  line.find('\0') == std::string::npos,
              "an upstream line holds CR, LF or NUL");
        const std::size_t colon = line.find(':');
        Check(colon != std::string::npos && colon > 0, "an upstream header line has no name");
        for (std::size_t c = 0; c < colon; ++c) {
            Check(IsTokenByte(line[c]), "an upstream header name holds a byte that is not a token's");
        }
        for (char c : line) {
            Check(!IsControl(c), "an upstream header line holds a control character");
        }
        const std::string name = Lower(line.substr(0, colon));
        if (name == "transfer-encoding") {
            Check(Lower(Trimmed(line.substr(colon + 1))) == "chunked", "a transfer coding other than chunked upstream");
            ++transferCodings;
        }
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
    Check(transferCodings <= 1, "more than one Transfer-Encoding line upstream");
    Check(request.chunked == transferCodings, "chunked framing differs from the Transfer-Encoding lines");
    Check(transferCodings == 0 || request.contentLength < 0, "Content-Length and Transfer-Encoding upstream");
    Check(request.hasBody == ((request.chunked != 0 || request.contentLength > 0) ? 1 : 0),
          "a body without a length or chunked coding, or a length without a body");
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
    static FuzzListener listener("head");
    std::string input;
    if (size > 0 && (data[0] & 0x80) != 0) {
        input.assign(static_cast<std::size_t>(data[0] & 0x7f) * 1024, 'a');
    }
    if (size > 0) {
        input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    }

    int writer = -1;
    std::unique_ptr<TcpSocket> browser = listener.Connect(input.size(), &writer);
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
        const int read = ReadLine(*browser, line, &timer, 1);
        std::string expected;
        std::size_t next = at;
        const int expectedRead = ExpectedRead(input, at, expected, &next);
        Check(read != LineTimedOut, "the head timer ran out on bytes that were all there");
        Check(read == expectedRead, "ReadLine's result differs from the bytes sent");
        if (read != LineRead) {
            Check(line.Length() == 0, "a line is kept after a failed read");
            result = request.TakeUnreadLine(read, index == 0 ? 1 : 0);
            if (read == LineTooLong) {
                Check(result == HeadBad && request.status == (index == 0 ? 414 : 431), "a long line is not 414 or 431");
            } else if (read == LineControl) {
                Check(result == HeadBad && request.status == 400, "a control character is not answered 400");
            } else {
                Check(result == HeadEnd, "a head cut short is answered");
            }
            break;
        }
        Check(expected == line.data, "the line read differs from the bytes sent");
        at = next;
        if (index == 0) {
            CheckRewrite(line);
            result = request.TakeRequestLine(line);
            if (result != HeadOk) {
                Check(result == HeadBad && !IsRequestLineText(line.data), "a request line is refused without a fault");
                break;
            }
            Check(IsRequestLineText(line.data), "a request line that is not method, target, version is taken");
            continue;
        }
        if (line.Length() == 0) {
            break;
        }
        CheckClassification(line);
        sent.emplace_back(line.data);
        result = request.TakeHeaderLine(line);
        if (result != HeadOk) {
            Check(result == HeadBad, "a header line ends the head without an answer");
            break;
        }
    }
    if (result == HeadBad) {
        Check(request.problem != nullptr, "a refused head without a reason");
        Check(request.status == 400 || request.status == 414 || request.status == 431 || request.status == 501,
              "a refusal with another status");
    }
    if (result == HeadOk && IsConnectRequest(request.requestLine) == 1) {
        // A tunnel has no upstream head.
        CheckTunnelTarget(request.requestLine);
    } else if (result == HeadOk) {
        const int finished = request.Finish();
        if (finished == HeadOk) {
            CheckUpstreamHead(request, sent);
        } else {
            Check(finished == HeadBad && request.problem != nullptr, "a refused head without a reason");
            Check(request.status == 400 || request.status == 431 || request.status == 501,
                  "a refused head with another status");
        }
    }

    AbortWriter(writer);
    browser->Close();
    return 0;
}
