#include "proxy/ConnectTarget.h"

#include <cstring>

#include "foundation/PtrArray.h"
#include "proxy/Authority.h"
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

// A CONNECT target names its host with these alone (or is an IPv6 address).
int IsHostName(const char* host)
{
    for (const char* c = host; *c != '\0'; ++c) {
        if (!IsNameCharacter(*c)) {
            return 0;
        }
    }
    return 1;
}

// The decimal port of text[0, length): 1 to 65535, digits only; else 0.
int PortNumber(const char* text, std::size_t length)
{
    long long value = 0;
    return ParseDigits(text, length, MaxPort, &value) != 0 ? static_cast<int>(value) : 0;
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

int ParseConnectTarget(const TextString& requestLine, TextString& host, int* port, std::string* problem)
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
    const char* target = static_cast<TextString*>(tokens.items[1])->data;
    std::string why;
    const int parsed = ParseAuthority(target, 0, host, port, why);
    if (parsed != 0 && (*target == '[' || IsHostName(host.data) != 0)) {
        return 1;
    }
    if (parsed != 0) {
        why = "the host has a character that host names may not hold";
    }
    if (problem != nullptr) {
        *problem = "The tunnel target " + std::string(target) + " is malformed: " + why + ".";
    }
    return 0;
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
