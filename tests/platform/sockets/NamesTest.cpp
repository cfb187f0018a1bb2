// Address text, name and service look-ups, and their per-thread results. Only names of
// /etc/hosts, numeric addresses and the reserved .invalid domain are used.
#include "tests/platform/sockets/SocketTestSupport.h"

#include <gmock/gmock.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace sockettest;

class Names : public WinSockTest { };

// Copies the text into a string, because inet_ntoa's buffer may be overwritten by the thread's
// next call.
std::string Dotted(win32::u_long networkOrder)
{
    win32::in_addr a{networkOrder};
    return win32::inet_ntoa(a);
}

bool HostsFileNames(const std::string& address)
{
    std::ifstream hosts("/etc/hosts");
    std::string word;
    while (hosts >> word) {
        if (word == address) {
            return true;
        }
    }
    return false;
}

TEST_F(Names, InetAddrParsesDottedTextOnly)
{
    struct Case {
        const char* text;
        win32::u_long hostOrder;
    };
    const Case cases[] = {
        {"127.0.0.1", 0x7F000001}, {"10.1.2.3", 0x0A010203},  {"0.0.0.0", 0},   {"255.255.255.255", 0xFFFFFFFF},
        {"1.2.3.256", 0xFFFFFFFF}, {"localhost", 0xFFFFFFFF}, {"", 0xFFFFFFFF}, {"1.2.3.4.5", 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win32::inet_addr(c.text), win32::htonl(c.hostOrder)) << c.text;
    }
    EXPECT_EQ(win32::inet_addr(nullptr), win32::INADDR_NONE);
    EXPECT_EQ(Dotted(win32::htonl(0x7F000001)), "127.0.0.1");
    EXPECT_EQ(Dotted(win32::htonl(0xC0A80A01)), "192.168.10.1");
}

TEST_F(Names, GethostbynameResolvesNamesAndDottedText)
{
    win32::hostent* h = win32::gethostbyname("localhost");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->h_addrtype, win32::AF_INET);
    EXPECT_EQ(h->h_length, 4);
    ASSERT_NE(h->h_addr_list[0], nullptr);
    win32::in_addr first;
    // The list holds char pointers to four raw bytes in network order; memcpy reads them without
    // assuming alignment.
    std::memcpy(&first, h->h_addr_list[0], 4);
    EXPECT_EQ(Dotted(first.s_addr), "127.0.0.1");

    h = win32::gethostbyname("127.0.0.9");
    ASSERT_NE(h, nullptr);
    std::memcpy(&first, h->h_addr_list[0], 4);
    EXPECT_EQ(first.s_addr, win32::inet_addr("127.0.0.9"));
    // Dotted text stands for exactly one address, so the null that ends the list comes right after
    // it.
    EXPECT_EQ(h->h_addr_list[1], nullptr);
}

TEST_F(Names, ANameThatDoesNotResolveFails)
{
    EXPECT_EQ(win32::gethostbyname("no-such-host.invalid"), nullptr);
    // Without a reachable name server the resolver says "try again" rather than "not found".
    EXPECT_THAT(win32::WSAGetLastError(), testing::AnyOf(win32::WSAHOST_NOT_FOUND, win32::WSATRY_AGAIN));
    EXPECT_EQ(win32::gethostbyname(nullptr), nullptr);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEFAULT);
}

TEST_F(Names, GethostbyaddrFindsHostsFileNamesAndFailsWithout)
{
    win32::u_long loopback = win32::inet_addr("127.0.0.1");
    win32::hostent* h = win32::gethostbyaddr(reinterpret_cast<const char*>(&loopback), 4, win32::AF_INET);
    ASSERT_NE(h, nullptr);
    // The name given to the loopback address differs between machines, so any word of the hosts
    // file is accepted.
    EXPECT_TRUE(HostsFileNames(h->h_name)) << h->h_name;

    // Checked first, so that a machine which does name this address is reported as such and not as
    // a look-up fault.
    ASSERT_FALSE(HostsFileNames("127.0.0.2")) << "the test needs an address without a name";
    win32::u_long unnamed = win32::inet_addr("127.0.0.2");
    EXPECT_EQ(win32::gethostbyaddr(reinterpret_cast<const char*>(&unnamed), 4, win32::AF_INET), nullptr);
    // The address that resolved above must fail once the family is not AF_INET.
    EXPECT_EQ(win32::gethostbyaddr(reinterpret_cast<const char*>(&loopback), 4, 23), nullptr);
    EXPECT_EQ(win32::WSAGetLastError(), win32::WSAEAFNOSUPPORT);
}

TEST_F(Names, GetservbynameReadsTheServicesFile)
{
    win32::servent* s = win32::getservbyname("http", "tcp");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->s_name, "http");
    EXPECT_STREQ(s->s_proto, "tcp");
    // The port is in network order: 80 is 0x0050, which a little-endian machine holds as 0x5000.
    // The cast makes both sides the same unsigned 16-bit type.
    EXPECT_EQ(static_cast<win32::u_short>(s->s_port), win32::htons(80));
    EXPECT_EQ(win32::getservbyname("", "tcp"), nullptr);
    EXPECT_EQ(win32::getservbyname("no-such-service", "tcp"), nullptr);
}

// Each thread keeps its own results: a look-up on one thread never changes the record or
// the text another thread holds.
TEST_F(Names, ResultsBelongToTheCallingThread)
{
    constexpr int Threads = 12;
    constexpr int Rounds = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // The index is captured by value, since the loop changes it while earlier threads run; the
        // counter is shared and therefore atomic.
        threads.emplace_back([&wrong, t] {
            std::string mine = "127.0." + std::to_string(t) + "." + std::to_string(t + 1);
            win32::u_long expected = win32::inet_addr(mine.c_str());
            for (int i = 0; i < Rounds; ++i) {
                win32::hostent* h = win32::gethostbyname(mine.c_str());
                char* text = win32::inet_ntoa(win32::in_addr{expected});
                // Both results are held across the yield and read only afterwards, giving other
                // threads a chance to overwrite them if storage were shared.
                std::this_thread::yield();
                win32::u_long got = 0;
                if (h == nullptr || h->h_addr_list[0] == nullptr) {
                    ++wrong;
                    continue;
                }
                std::memcpy(&got, h->h_addr_list[0], 4);
                // Checks the binary address, the record's name and the text, since each could be
                // overwritten separately. A round adds at most one to the count.
                if (got != expected || std::strcmp(h->h_name, mine.c_str()) != 0 || mine != text) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Read after the joins, when no thread can still add to it.
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
