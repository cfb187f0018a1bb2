// Tunnel targets and the allowed-port text, on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/ConnectTarget.h"

namespace {

TEST(ConnectTarget, OnlyTheExactMethodIsATunnel)
{
    EXPECT_EQ(IsConnectRequest(TextString("CONNECT example.org:443 HTTP/1.1")), 1);
    EXPECT_EQ(IsConnectRequest(TextString("CONNECT")), 1);
    EXPECT_EQ(IsConnectRequest(TextString("connect example.org:443 HTTP/1.1")), 0);
    EXPECT_EQ(IsConnectRequest(TextString("CONNECTX example.org:443 HTTP/1.1")), 0);
    EXPECT_EQ(IsConnectRequest(TextString("GET http://example.org/ HTTP/1.1")), 0);
}

struct TargetCase {
    const char* line;
    const char* host;  // null: the target is refused (400)
    int port;
};

TEST(ConnectTarget, ReadsAuthoritiesAndRefusesAnythingElse)
{
    const std::vector<TargetCase> cases = {
        {"CONNECT example.org:443 HTTP/1.1", "example.org", 443},
        {"CONNECT 127.0.0.1:8443 HTTP/1.1", "127.0.0.1", 8443},
        {"CONNECT [::1]:443 HTTP/1.1", "::1", 443},
        {"CONNECT my_host-2.example:1 HTTP/1.0", "my_host-2.example", 1},
        {"CONNECT h:65535 HTTP/1.1", "h", 65535},
        {"CONNECT h:00443 HTTP/1.1", "h", 443},
        {"CONNECT example.org HTTP/1.1", nullptr, 0},
        {"CONNECT example.org: HTTP/1.1", nullptr, 0},
        {"CONNECT example.org:0 HTTP/1.1", nullptr, 0},
        {"CONNECT example.org:65536 HTTP/1.1", nullptr, 0},
        {"CONNECT example.org:99999999999999999999 HTTP/1.1", nullptr, 0},
        {"CONNECT example.org:443/ HTTP/1.1", nullptr, 0},
        {"CONNECT example.org:443/path HTTP/1.1", nullptr, 0},
        {"CONNECT example.org:443x HTTP/1.1", nullptr, 0},
        {"CONNECT example.org:-1 HTTP/1.1", nullptr, 0},
        {"CONNECT :443 HTTP/1.1", nullptr, 0},
        {"CONNECT user@example.org:443 HTTP/1.1", nullptr, 0},
        {"CONNECT http://example.org:443 HTTP/1.1", nullptr, 0},
        {"CONNECT a:b:443 HTTP/1.1", nullptr, 0},
        {"CONNECT [::1] HTTP/1.1", nullptr, 0},
        {"CONNECT [::1:443 HTTP/1.1", nullptr, 0},
        {"CONNECT []:443 HTTP/1.1", nullptr, 0},
        {"CONNECT [::1]x:443 HTTP/1.1", nullptr, 0},
        {"CONNECT [<b>]:443 HTTP/1.1", nullptr, 0},
        {"CONNECT example.org:443", nullptr, 0},
        {"CONNECT example.org:443 HTTP/1.1 more", nullptr, 0},
        {"CONNECT  example.org:443 HTTP/1.1", nullptr, 0},
        {"CONNECT example.org:443 FTP/1.1", nullptr, 0},
        {"CONNECT", nullptr, 0},
    };
    for (const TargetCase& c : cases) {
        TextString host("unchanged");
        int port = -7;
        const int parsed = ParseConnectTarget(TextString(c.line), host, &port);
        if (c.host == nullptr) {
            EXPECT_EQ(parsed, 0) << c.line;
        } else {
            EXPECT_EQ(parsed, 1) << c.line;
            EXPECT_STREQ(host.data, c.host) << c.line;
            EXPECT_EQ(port, c.port) << c.line;
        }
    }
}

struct PortCase {
    const char* allowed;
    int port;
    int expected;
};

TEST(ConnectTarget, AllowedPortsAreAListOrAnyPort)
{
    const std::vector<PortCase> cases = {
        {DefaultConnectPorts, 443, 1},
        {DefaultConnectPorts, 8443, 0},
        {DefaultConnectPorts, 80, 0},
        {"443 8443", 8443, 1},
        {"443 8443", 443, 1},
        {"443 8443", 844, 0},
        {" \t443,8443, 563 ", 563, 1},
        {"4430", 443, 0},
        {"0443", 443, 1},
        {"*", 1, 1},
        {"*", 65535, 1},
        {"443 *", 25, 1},
        {"**", 25, 0},
        {"", 443, 0},
        {"none", 443, 0},
        {"junk 443", 443, 1},
        {"65536", 0, 0},
    };
    for (const PortCase& c : cases) {
        EXPECT_EQ(IsConnectPortAllowed(c.allowed, c.port), c.expected) << '"' << c.allowed << "\" " << c.port;
    }
}

}  // namespace
