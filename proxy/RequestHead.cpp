#include "proxy/RequestHead.h"

#include <cstring>

#include "foundation/PtrArray.h"
#include "platform/Win32.h"

namespace {

constexpr const char* DefaultUserAgentLine = "User-Agent: Zorvan-Teskel/1.01";
constexpr const char* ConnectionCloseLine = "Connection: close";
constexpr int DefaultOriginPort = 80;
constexpr int HighestPort = 65535;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Digits only, at least one, the number within 1 to HighestPort.
int ParsePort(const char* text, int* port)
{
    long long number = 0;
    if (ParseDigits(text, std::strlen(text), HighestPort, &number) == 0 || number < 1) {
        return 0;
    }
    *port = static_cast<int>(number);
    return 1;
}

// A host name or dotted address: not empty, no blank inside.
int IsHostText(const char* text)
{
    if (*text == '\0') {
        return 0;
    }
    for (const char* c = text; *c != '\0'; ++c) {
        if (IsBlank(*c)) {
            return 0;
        }
    }
    return 1;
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
    const char* c = target;
    while ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '+' || *c == '-' ||
           *c == '.') {
        ++c;
    }
    if (c == target || std::strncmp(c, "://", 3) != 0) {
        return;
    }
    const char* start = c + 3;
    const char* end = start;
    while (*end != '\0' && *end != '/' && *end != '?' && *end != '#') {
        ++end;
    }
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

int SameHost(const char* a, const char* b)
{
    return win32::_stricmp(a, b) == 0 ? 1 : 0;
}

}  // namespace

int ParseHostLine(const char* hostLine, TextString& host, int* port)
{
    TextString text(hostLine);
    PtrArray tokens(5);
    const int count = text.Split(':', tokens, 1);
    if (count < 2 || count > 3) {
        return 0;
    }
    const TextString& name = *static_cast<TextString*>(tokens.items[1]);
    if (IsHostText(name.data) == 0) {
        return 0;
    }
    int number = DefaultOriginPort;
    if (count == 3 && ParsePort(static_cast<TextString*>(tokens.items[2])->data, &number) == 0) {
        return 0;
    }
    host.Assign(name);
    *port = number;
    return 1;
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
    hasBody = 0;
    originHost.Clear();
    originPort = 0;
    problem = nullptr;
    targetAuthority.Clear();
}

int RequestHead::Bad(const char* why)
{
    if (problem == nullptr) {
        problem = why;
    }
    return HeadBad;
}

int RequestHead::TakeRequestLine(TextString& line)
{
    RewriteRequestLine(line, requestLine, &method);
    PtrArray tokens(5);
    if (line.Split(' ', tokens, 1) >= 2) {
        TargetAuthority(static_cast<TextString*>(tokens.items[1])->data, targetAuthority);
    }
    return WriteHeadLine(head, requestLine.data) != 0 ? HeadOk : HeadEnd;
}

int RequestHead::TakeHeaderLine(const TextString& line)
{
    int colon = 0;
    const int headerClass = ClassifyHeader(line, &colon, &value);
    seen[headerClass] = 1;
    if (headerClass == HeaderNoColon) {
        return HeadEnd;
    }
    // A name with a blank before its colon matches no name here, but an
    // origin may still read it as the name it resembles.
    if (IsBlank(line.data[colon - 2])) {
        return Bad("a header line has a blank before its colon");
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
            if (SameHost(earlier.data, value.data) == 0) {
                return Bad("the request has two different Host lines");
            }
        }
        hostLine.Assign(line);
        break;
    case HeaderContentLength: {
        long long length = 0;
        if (ParseLength(value.data, &length) == 0) {
            return Bad("the Content-Length is not a number");
        }
        if (contentLength >= 0 && contentLength != length) {
            return Bad("the request has two different Content-Length values");
        }
        contentLength = length;
        break;
    }
    default:
        break;
    }
    if (written != nullptr && WriteHeadLine(head, written) == 0) {
        return HeadEnd;
    }
    return HeadOk;
}

int RequestHead::Finish()
{
    if (problem != nullptr) {
        return HeadBad;
    }
    if (hostLine.Length() == 0) {
        return Bad("the request has no Host line");
    }
    if (ParseHostLine(hostLine.data, originHost, &originPort) == 0) {
        return Bad("the Host line names no host, or a port that is not a number from 1 to 65535");
    }
    if (targetAuthority.Length() > 0) {
        TextString line("Host: ");
        line.Append(targetAuthority.data);
        TextString targetHost;
        int targetPort = 0;
        if (ParseHostLine(line.data, targetHost, &targetPort) == 0 || SameHost(targetHost.data, originHost.data) == 0 ||
            targetPort != originPort) {
            return Bad("the request's URI names another host than its Host line");
        }
    }
    const int chunked = seen[HeaderTransferEncoding];
    if (chunked != 0 && contentLength >= 0) {
        return Bad("the request has both Content-Length and Transfer-Encoding");
    }
    hasBody = (contentLength > 0 || chunked != 0) ? 1 : 0;
    if (hasBody != 0) {
        keepAlive = 0;
    }
    if (seen[HeaderUserAgent] == 0 && WriteHeadLine(head, DefaultUserAgentLine) == 0) {
        return HeadEnd;
    }
    if (seen[HeaderConnection] == 0 && WriteHeadLine(head, ConnectionCloseLine) == 0) {
        return HeadEnd;
    }
    if (WriteHeadLine(head, "") == 0) {
        return HeadEnd;
    }
    return HeadOk;
}
