#include "proxy/RequestHead.h"

#include <cstring>

#include "foundation/PtrArray.h"
#include "platform/Win32.h"
#include "proxy/Authority.h"

namespace {

constexpr const char* DefaultUserAgentLine = "User-Agent: Zorvan-Teskel/1.01";
constexpr const char* ConnectionCloseLine = "Connection: close";
constexpr int DefaultOriginPort = 80;
// The answers name the limits.
static_assert(MaxLineLength == 64 * 1024 && MaxHeadLength == 1024 * 1024);

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Content-Length: digits only (blanks around are already trimmed).
int ParseLength(const char* text, long long* length)
{
    return ParseDigits(text, std::strlen(text), 0x7FFFFFFFFFFFFFFFLL, length);
}

// The authority of an absolute-form target ("scheme://authority/path"),
// empty for a target in any other form.
void TargetAuthority(const char* target, TextString& authority)
{
    authority.Clear();
    int startAt = 0;
    int endAt = 0;
    if (FindAuthority(target, &startAt, &endAt) == 0) {
        return;
    }
    const char* start = target + startAt;
    const char* end = target + endAt;
    // User information before an '@' names no host.
    for (const char* at = start; at < end; ++at) {
        if (*at == '@') {
            start = at + 1;
        }
    }
    TextString text(start);
    text.Left(static_cast<int>(end - start));
    if (text.Length() == 0) {
        // "http:///x" names no host at all; kept as a mark that one was expected.
        authority.Assign(":");
        return;
    }
    authority.Assign(text);
}

// "method SP target SP HTTP/1.x" and nothing else: a token, a target without
// blanks or control characters, and an HTTP/1 version.
int IsRequestLine(const char* line)
{
    const char* c = line;
    while (IsTokenChar(*c)) {
        ++c;
    }
    if (c == line || *c != ' ') {
        return 0;
    }
    const char* target = ++c;
    while (*c != '\0' && *c != ' ' && *c != '\t' && IsFieldByte(*c)) {
        ++c;
    }
    if (c == target || *c != ' ') {
        return 0;
    }
    ++c;
    return std::strncmp(c, "HTTP/1.", 7) == 0 && c[7] >= '0' && c[7] <= '9' && c[8] == '\0' ? 1 : 0;
}

// Why a header line may not be forwarded; null when it may.
const char* FieldLineProblem(const TextString& line, int colon)
{
    if (IsBlank(line.data[0])) {
        return "A header line is folded onto the line before it.";
    }
    if (colon == 0) {
        return "A header line has no colon.";
    }
    if (colon == 1) {
        return "A header line has an empty name.";
    }
    if (IsBlank(line.data[colon - 2])) {
        // It matches no name here, but an origin may still read it as the
        // name it resembles.
        return "A header line has a blank before its colon.";
    }
    for (int i = 0; i < colon - 1; ++i) {
        if (!IsTokenChar(line.data[i])) {
            return "A header line has a name with a character that names may not hold.";
        }
    }
    return nullptr;
}

}  // namespace

int ParseHostLine(const char* hostLine, TextString& host, int* port, std::string* problem)
{
    TextString value;
    ClassifyHeader(TextString(hostLine), nullptr, &value);
    value.Trim();
    std::string why;
    if (value.Length() == 0) {
        why = "it names no host";
    } else if (ParseAuthority(value.data, DefaultOriginPort, host, port, why) != 0) {
        return 1;
    }
    if (problem != nullptr) {
        *problem = why;
    }
    return 0;
}

RequestHead::RequestHead() : head(1024, 1024)
{
}

void RequestHead::Reset()
{
    head.SeekWrite(0);
    requestLine.Clear();
    hostLine.Clear();
    keepAlive = 0;
    method = MethodOther;
    std::memset(seen, 0, sizeof seen);
    contentLength = -1;
    chunked = 0;
    hasBody = 0;
    originHost.Clear();
    originPort = 0;
    problem = nullptr;
    composedProblem.clear();
    status = 0;
    targetAuthority.Clear();
    transferCoding.Clear();
    transferCodingLines = 0;
}

int RequestHead::Bad(const char* why, int answerStatus)
{
    if (problem == nullptr) {
        problem = why;
        status = answerStatus;
    }
    return HeadBad;
}

int RequestHead::Bad(const std::string& why)
{
    if (problem == nullptr) {
        composedProblem = why;
        problem = composedProblem.c_str();
        status = StatusBadRequest;
    }
    return HeadBad;
}

int RequestHead::TakeRequestLine(TextString& line)
{
    requestLine.Assign(line);
    if (IsRequestLine(line.data) == 0) {
        return Bad("The request line is not a method, a target and an HTTP/1 version.");
    }
    RewriteRequestLine(line, requestLine, &method);
    const char* target = std::strchr(line.data, ' ') + 1;
    TextString text(target);
    text.Left(static_cast<int>(std::strrchr(target, ' ') - target));
    TargetAuthority(text.data, targetAuthority);
    return WriteHeadLine(head, requestLine.data) != 0 ? HeadOk : TooLong();
}

int RequestHead::TakeUnreadLine(int readResult, int isRequestLine)
{
    switch (readResult) {
    case LineTooLong:
        return isRequestLine != 0 ? Bad("The request line is longer than 64 KiB.", StatusUriTooLong)
                                  : Bad("A header line is longer than 64 KiB.", StatusHeaderFieldsTooLarge);
    case LineControl:
        return Bad("A line of the request head holds a control character.");
    default:
        return HeadEnd;
    }
}

int RequestHead::TakeHeaderLine(const TextString& line)
{
    int colon = 0;
    const int headerClass = ClassifyHeader(line, &colon, &value);
    seen[headerClass] = 1;
    const char* problemText = FieldLineProblem(line, colon);
    if (problemText != nullptr) {
        return Bad(problemText);
    }
    const char* written = line.data;
    switch (headerClass) {
    case HeaderProxyAuthorization:
        written = nullptr;
        break;
    case HeaderProxyConnection:
        keepAlive = win32::_stricmp(value.data, "Keep-Alive") == 0 ? 1 : 0;
        written = nullptr;
        break;
    case HeaderConnection:
        written = ConnectionCloseLine;
        break;
    case HeaderHost:
        if (hostLine.Length() > 0) {
            TextString earlier;
            ClassifyHeader(hostLine, nullptr, &earlier);
            if (win32::_stricmp(earlier.data, value.data) != 0) {
                return Bad("The request has two different Host lines.");
            }
        }
        hostLine.Assign(line);
        break;
    case HeaderContentLength: {
        long long length = 0;
        if (ParseLength(value.data, &length) == 0) {
            return Bad("The Content-Length is not a number.");
        }
        if (contentLength >= 0 && contentLength != length) {
            return Bad("The request has two different Content-Length values.");
        }
        contentLength = length;
        break;
    }
    case HeaderTransferEncoding:
        transferCoding.Assign(value);
        ++transferCodingLines;
        break;
    default:
        break;
    }
    if (written != nullptr && WriteHeadLine(head, written) == 0) {
        return TooLong();
    }
    return HeadOk;
}

int RequestHead::TooLong()
{
    return Bad("The request head is longer than 1 MiB.", StatusHeaderFieldsTooLarge);
}

int RequestHead::Finish()
{
    if (problem != nullptr) {
        return HeadBad;
    }
    if (hostLine.Length() == 0) {
        return Bad("The request has no Host line.");
    }
    std::string why;
    if (ParseHostLine(hostLine.data, originHost, &originPort, &why) == 0) {
        ClassifyHeader(hostLine, nullptr, &value);
        return Bad(value.Length() == 0 ? std::string("The Host line names no host.")
                                       : "The Host line " + std::string(value.data) + " is malformed: " + why + ".");
    }
    if (targetAuthority.Length() > 0) {
        TextString targetHost;
        int targetPort = 0;
        if (targetAuthority.Equals(":") != 0) {
            return Bad("The request's URI names no host.");
        }
        if (ParseAuthority(targetAuthority.data, DefaultOriginPort, targetHost, &targetPort, why) == 0) {
            return Bad("The request's URI names " + std::string(targetAuthority.data) + ", which is malformed: " + why +
                       ".");
        }
        if (SameAuthorityHost(targetHost.data, originHost.data) == 0 || targetPort != originPort) {
            return Bad("The request's URI names another host than its Host line.");
        }
    }
    if (transferCodingLines > 0) {
        if (contentLength >= 0) {
            return Bad("The request has both Content-Length and Transfer-Encoding.");
        }
        // Only chunked coding tells where a request body ends.
        if (transferCodingLines > 1 || win32::_stricmp(transferCoding.data, "chunked") != 0) {
            return Bad("The proxy forwards request bodies in chunked transfer coding only.", StatusNotImplemented);
        }
        chunked = 1;
    }
    hasBody = (contentLength > 0 || chunked != 0) ? 1 : 0;
    if (hasBody != 0) {
        keepAlive = 0;
    }
    if (seen[HeaderUserAgent] == 0 && WriteHeadLine(head, DefaultUserAgentLine) == 0) {
        return TooLong();
    }
    if (seen[HeaderConnection] == 0 && WriteHeadLine(head, ConnectionCloseLine) == 0) {
        return TooLong();
    }
    if (WriteHeadLine(head, "") == 0) {
        return TooLong();
    }
    return HeadOk;
}
