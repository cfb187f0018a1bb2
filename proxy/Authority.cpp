#include "proxy/Authority.h"

#include <cstring>

#include "net/IpAddress.h"
#include "platform/Win32.h"
#include "proxy/HeaderLines.h"

namespace {

constexpr int HighestPort = 65535;

// Digits only, at least one, the number within 1 to HighestPort.
int ParsePort(const char* text, std::size_t length, int* port)
{
    long long number = 0;
    if (ParseDigits(text, length, HighestPort, &number) == 0 || number < 1) {
        return 0;
    }
    *port = static_cast<int>(number);
    return 1;
}

int IsIpv6(const std::string& text)
{
    IpAddress address;
    return address.Parse(text.c_str()) != 0 && address.IsV6() != 0 ? 1 : 0;
}

int Malformed(std::string& problem, const std::string& why)
{
    problem = why;
    return 0;
}

}  // namespace

int ParseAuthority(const char* text, int defaultPort, TextString& host, int* port, std::string& problem)
{
    std::string name;
    const char* rest = nullptr;  // the ":port" part, or the end
    if (*text == '[') {
        const char* close = std::strchr(text, ']');
        if (close == nullptr) {
            return Malformed(problem, "the IPv6 address has no closing bracket");
        }
        name.assign(text + 1, static_cast<std::size_t>(close - text - 1));
        if (IsIpv6(name) == 0) {
            return Malformed(problem, name + " in brackets is not an IPv6 address");
        }
        rest = close + 1;
        if (*rest != '\0' && *rest != ':') {
            return Malformed(problem, "only a colon and a port may follow the closing bracket");
        }
    } else {
        const char* colon = std::strchr(text, ':');
        if (colon != nullptr && std::strchr(colon + 1, ':') != nullptr) {
            const std::string whole(text);
            const bool address = IsIpv6(whole) != 0 || IsIpv6(whole.substr(0, whole.rfind(':'))) != 0;
            return Malformed(problem,
                             address ? "an IPv6 address must stand in brackets" : "it has more than one colon");
        }
        rest = colon != nullptr ? colon : text + std::strlen(text);
        name.assign(text, static_cast<std::size_t>(rest - text));
        if (name.empty()) {
            return Malformed(problem, "it names no host");
        }
        if (name.find_first_of(" \t") != std::string::npos) {
            return Malformed(problem, "the host has a blank in it");
        }
    }
    int number = defaultPort;
    const char* digits = *rest == ':' ? rest + 1 : rest;
    if (*digits != '\0' && ParsePort(digits, std::strlen(digits), &number) == 0) {
        return Malformed(problem, "the port is not a number from 1 to 65535");
    }
    if (number == 0) {
        return Malformed(problem, "it has no port");
    }
    host.Assign(name.c_str());
    *port = number;
    return 1;
}

int SameAuthorityHost(const char* a, const char* b)
{
    IpAddress first;
    IpAddress second;
    if (first.Parse(a) != 0 && second.Parse(b) != 0) {
        return first == second ? 1 : 0;
    }
    return win32::_stricmp(a, b) == 0 ? 1 : 0;
}
