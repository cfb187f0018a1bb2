// Which targets reach the proxy's own listeners (the loop refusal), for
// listeners of both families, on one address or on every one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/ListenEndpoint.h"

namespace {

IpAddress Address(const char* text)
{
    IpAddress a;
    EXPECT_EQ(a.Parse(text), 1) << text;
    return a;
}

ListenEndpoint Listening(std::vector<const char*> addresses, int port)
{
    ListenEndpoint endpoint;
    for (const char* a : addresses) {
        endpoint.addresses.push_back(Address(a));
    }
    endpoint.port = port;
    return endpoint;
}

struct ReachCase {
    const char* target;
    int port;
    int reaches;
};

void ExpectReaches(const ListenEndpoint& endpoint, const std::vector<ReachCase>& cases)
{
    for (const ReachCase& c : cases) {
        EXPECT_EQ(endpoint.Reaches(Address(c.target), c.port), c.reaches)
            << endpoint.Text() << " <- " << c.target << ":" << c.port;
    }
}

TEST(ListenEndpoint, BothLoopbacksAreTheProxyInEveryForm)
{
    ExpectReaches(Listening({"127.0.0.1", "::1"}, 8080),
                  {
                      {"127.0.0.1", 8080, 1},
                      {"::1", 8080, 1},
                      {"::ffff:127.0.0.1", 8080, 1},
                      {"0.0.0.0", 8080, 1},
                      {"::", 8080, 1},
                      {"127.0.0.2", 8080, 0},
                      {"127.0.0.1", 8081, 0},
                      {"::1", 8081, 0},
                  });
    // The IPv4 listener alone: ::1 is someone else (or nobody).
    ExpectReaches(Listening({"127.0.0.1"}, 8080), {{"::1", 8080, 0}, {"::", 8080, 0}, {"::ffff:127.0.0.1", 8080, 1}});
    EXPECT_EQ(Listening({"127.0.0.1", "::1"}, 0).Reaches(Address("127.0.0.1"), 0), 0) << "not listening";
}

TEST(ListenEndpoint, EveryAddressOfAFamilyIsEveryLocalAddressOfIt)
{
    // Whether an address is this machine's is asked of the system with a bind.
    win32::WSADATA data;
    ASSERT_EQ(win32::WSAStartup(0x0101, &data), 0);
    ExpectReaches(Listening({"0.0.0.0"}, 8080),
                  {{"127.0.0.5", 8080, 1}, {"0.0.0.0", 8080, 1}, {"::1", 8080, 0}, {"192.0.2.1", 8080, 0}});
    ExpectReaches(Listening({"::"}, 8080),
                  {{"::1", 8080, 1},
                   {"::", 8080, 1},
                   {"127.0.0.1", 8080, 0},
                   {"::ffff:127.0.0.1", 8080, 0},
                   {"2001:db8::1", 8080, 0}});
    win32::WSACleanup();
}

TEST(ListenEndpoint, TextNamesEveryAddressWithThePort)
{
    EXPECT_EQ(Listening({"127.0.0.1"}, 8080).Text(), "127.0.0.1:8080");
    EXPECT_EQ(Listening({"127.0.0.1", "::1"}, 8080).Text(), "127.0.0.1:8080 and [::1]:8080");
    EXPECT_EQ(Listening({"0.0.0.0", "::", "192.0.2.1"}, 81).Text(), "0.0.0.0:81, [::]:81 and 192.0.2.1:81");
}

}  // namespace
