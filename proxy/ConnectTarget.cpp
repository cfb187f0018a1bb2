#include "proxy/ConnectTarget.h"

#include <cstring>

#include "foundation/PtrArray.h"
#include "proxy/HeaderLines.h"

namespace {

constexpr const char* ConnectMethod = "CONNECT";
constexpr int MaxPort = 65535;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsNameCharacter(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
}

bool IsAddressCharacter(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// The decimal port of text[0, length): 1 to 65535, digits only; else 0.
int PortNumber(const char* text, std::size_t length)
{
    long long value = 0;
    return ParseDigits(text, length, MaxPort, &value) != 0 ? static_cast<int>(value) : 0;
}

// host:port, [address]:port; 1 with host and *port set.
int ParseAuthority(const char* target, TextString& host, int* port)
{
    const char* colon = nullptr;
    const char* hostStart = target;
    const char* hostEnd = nullptr;
    if (*target == '[') {
        const char* close = std::strchr(target, ']');
        if (close == nullptr || close[1] != ':') {
            return 0;
        }
        hostStart = target + 1;
        hostEnd = close;
        colon = close + 1;
        for (const char* p = hostStart; p < hostEnd; ++p) {
            if (!IsAddressCharacter(*p)) {
                return 0;
            }
        }
    } else {
        colon = std::strrchr(target, ':');
        if (colon == nullptr) {
            return 0;
        }
        hostEnd = colon;
        for (const char* p = hostStart; p < hostEnd; ++p) {
            if (!IsNameCharacter(*p)) {
                return 0;
            }
        }
    }
    if (hostEnd == hostStart) {
        return 0;
    }
    const int number = PortNumber(colon + 1, std::strlen(colon + 1));
    if (number == 0) {
        return 0;
    }
    const std::size_t length = static_cast<std::size_t>(hostEnd - hostStart);
    host.Allocate(static_cast<int>(length) + 1);
    std::memcpy(host.data, hostStart, length);
    host.data[length] = '\0';
    *port = number;
    return 1;
}

}  // namespace

int IsConnectRequest(const TextString& requestLine)
{
    const std::size_t length = std::strlen(ConnectMethod);
    return std::strncmp(requestLine.data, ConnectMethod, length) == 0 &&
            (requestLine.data[length] == ' ' || requestLine.data[length] == '\0')
        ? 1
        : 0;
}

int ParseConnectTarget(const TextString& requestLine, TextString& host, int* port)
{
    TextString line(requestLine);
    PtrArray tokens(5);
    if (line.Split(' ', tokens, 0) != 3) {
        return 0;
    }
    const char* version = static_cast<TextString*>(tokens.items[2])->data;
    if (std::strncmp(version, "HTTP/", 5) != 0) {
        return 0;
    }
    return ParseAuthority(static_cast<TextString*>(tokens.items[1])->data, host, port);
}

int IsConnectPortAllowed(const char* allowedPorts, int port)
{
    const char* p = allowedPorts;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == ',') {
            ++p;
        }
        if (*p == '\0') {
            return 0;
        }
        const char* end = p;
        while (*end != '\0' && *end != ' ' && *end != '\t' && *end != ',') {
            ++end;
        }
        const std::size_t length = static_cast<std::size_t>(end - p);
        const int listed = PortNumber(p, length);
        if ((length == 1 && *p == '*') || (listed != 0 && listed == port)) {
            return 1;
        }
        p = end;
    }
}
