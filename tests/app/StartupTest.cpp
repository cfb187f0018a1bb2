// Start-up and shut-down of the application object: the main directory, the
// stored receive level, the listen address, a port that is taken and a
// damaged settings file.
// The platform headers come first: the system's socket headers define
// macros of the same names.
#include "app/Settings.h"
#include "proxy/RecvThrottle.h"
#include "tests/app/AppFixture.h"
#include "tests/proxy/TestNet.h"
#include "tests/support/Deadline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace {

constexpr const char* StartFailedText =
    "Http Proxy Server could not start. Port 8080 may be in use by another program.";
constexpr const char* Title = "Zorvan - Http Proxy Server for HTTP/1.1";

// A socket record for a numeric address (IPv4 or IPv6) and port.
sockaddr_storage Record(const char* address, unsigned short port, socklen_t* length)
{
    sockaddr_storage record{};
    auto* six = reinterpret_cast<sockaddr_in6*>(&record);
    if (::inet_pton(AF_INET6, address, &six->sin6_addr) == 1) {
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(port);
        *length = sizeof(sockaddr_in6);
        return record;
    }
    auto* four = reinterpret_cast<sockaddr_in*>(&record);
    ::inet_pton(AF_INET, address, &four->sin_addr);
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    *length = sizeof(sockaddr_in);
    return record;
}

// A plain socket to address:port; true when the connection was accepted.
bool ConnectsTo(const char* address, unsigned short port = 8080)
{
    socklen_t length = 0;
    sockaddr_storage to = Record(address, port, &length);
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0;
    ::close(fd);
    return connected;
}

std::string CurrentDirectory()
{
    return std::filesystem::current_path().string();
}

TEST_F(AppTest, WithoutCommandLineTextTheStartDirectoryIsStoredAsMainDirectory)
{
    Store(MainDirectoryValue, (folder / "elsewhere").c_str());
    ASSERT_EQ(Start(""), 1);
    EXPECT_EQ(Stored(MainDirectoryValue), startDirectory.string());
    EXPECT_EQ(CurrentDirectory(), startDirectory.string());
}

TEST_F(AppTest, WithCommandLineTextTheStoredMainDirectoryIsUsed)
{
    struct Case {
        const char* what;
        bool stored;
        bool exists;
    };
    for (const Case c : {Case{"stored and there", true, true}, Case{"nothing stored", false, false},
                         Case{"stored but gone", true, false}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder / "config");
        std::filesystem::current_path(startDirectory);
        const std::filesystem::path main = folder / "main";
        std::filesystem::remove_all(main);
        if (c.exists) {
            std::filesystem::create_directories(main);
        }
        if (c.stored) {
            Store(MainDirectoryValue, main.c_str());
        }
        ASSERT_EQ(Start("any text"), 1);
        EXPECT_EQ(CurrentDirectory(), c.exists ? main.string() : startDirectory.string());
        EXPECT_EQ(Stored(MainDirectoryValue), c.stored ? main.string() : std::string("<absent>"));
        Finish();
    }
}

TEST_F(AppTest, StoredReceiveLevels)
{
    struct Case {
        const char* stored;  // null: no value
        int level;
    };
    const Case cases[] = {{nullptr, -1}, {"-1", -1}, {"0", 0},  {"8", 8},  {"9", -1},          {"-2", -1},
                          {"abc", 0},    {"", 0},    {" 3", 3}, {"5x", 5}, {"99999999999", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored != nullptr ? c.stored : "none");
        ASSERT_EQ(StartWithSetting(RecvPermitSizeValue, c.stored), 1);
        EXPECT_EQ(app->Throttle.GetLevel(), c.level);
        Finish();
        EXPECT_EQ(Stored(RecvPermitSizeValue), std::to_string(c.level));
    }
}

TEST_F(AppTest, ALevelChosenInOneRunIsAppliedInTheNext)
{
    ASSERT_EQ(Start(), 1);
    ChooseFromMenu(LogWindow::FirstRateId + 3);
    EXPECT_EQ(app->Throttle.GetLevel(), 3);
    Finish();
    EXPECT_EQ(Stored(RecvPermitSizeValue), "3");

    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(app->Throttle.GetLevel(), 3);
}

TEST_F(AppTest, APortThatIsTakenGivesOneBoxAndStillStoresTheLevel)
{
    PortHolder holder("0.0.0.0");
    ASSERT_TRUE(holder.listening);
    Store(RecvPermitSizeValue, "4");

    EXPECT_EQ(Start(), 0);
    EXPECT_EQ(app->noLoopExitCode, 1) << "a failed start is not reported as success";
    const auto boxes = win32::test::BoxesShown();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, StartFailedText);
    EXPECT_EQ(boxes[0].caption, Title);
    EXPECT_EQ(boxes[0].type, win32::MB_OK | win32::MB_ICONERROR | win32::MB_TASKMODAL);

    Finish();
    EXPECT_TRUE(win32::test::TrayIcons().empty());
    EXPECT_EQ(Stored(RecvPermitSizeValue), "4");
}

TEST_F(AppTest, TheListenersAreOnBothLoopbacksUnlessListenAddressSaysOtherwise)
{
    struct Case {
        const char* stored;  // null: no value
        const char* answering;  // of 127.0.0.1, 127.0.0.2 and ::1, by their last digit
        bool reported;
    };
    const Case cases[] = {
        {nullptr, "1 ::1", false},
        {"", "1 ::1", false},
        {"0.0.0.0", "1 2", false},
        {"127.0.0.2", "2", false},
        {"127.0.0.1 ", "1", false},
        {"::1", "::1", false},
        {"::", "::1", false},
        {"0.0.0.0 ::", "1 2 ::1", false},
        {"127.0.0.2, [::1]", "2 ::1", false},
        {"::1,127.0.0.1,::1", "1 ::1", false},
        {"abc", "1 ::1", true},
        {"127.0.0", "1 ::1", true},
        {"256.0.0.1", "1 ::1", true},
        {"0127.0.0.2", "1 ::1", true},
        {"::1 abc", "1 ::1", true},
        {"[::1", "1 ::1", true},
        {"[127.0.0.2]", "1 ::1", true},
        {"::1%lo", "1 ::1", true},
        {"127.0.0.2;::1", "1 ::1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored != nullptr ? c.stored : "none");
        testing::internal::CaptureStderr();
        ASSERT_EQ(StartWithSetting(ListenAddressValue, c.stored), 1);
        const std::string answering = std::string(ConnectsTo("127.0.0.1") ? "1 " : "") +
            (ConnectsTo("127.0.0.2") ? "2 " : "") + (ConnectsTo("::1") ? "::1" : "");
        EXPECT_EQ(answering.substr(0, answering.find_last_not_of(' ') + 1), c.answering);
        const auto boxes = win32::test::BoxesShown();
        ASSERT_EQ(boxes.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_NE(boxes[0].text.find(std::string("\"") + c.stored + "\""), std::string::npos) << boxes[0].text;
        }
        Finish();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("cannot listen"), std::string::npos) << said;
    }
}

TEST_F(AppTest, ListenAddressesThatAreNotThisMachinesAreToldAndLeftOut)
{
    // Broadcast and multicast addresses the kernel itself would bind.
    const std::string told = " which is not an address of this machine; the proxy listens on ";
    const std::string loopbacks = "127.0.0.1 and ::1.";
    struct Case {
        const char* stored;
        const char* answering;  // of 127.0.0.1, 127.0.0.2 and ::1, by their last digit
        std::vector<std::string> boxes;
    };
    const Case cases[] = {
        {"255.255.255.255", "1 ::1", {"255.255.255.255," + told + loopbacks}},
        {"127.255.255.255", "1 ::1", {"127.255.255.255," + told + loopbacks}},
        {"224.0.0.1", "1 ::1", {"224.0.0.1," + told + loopbacks}},
        {"239.255.255.250", "1 ::1", {"239.255.255.250," + told + loopbacks}},
        {"198.51.100.7", "1 ::1", {"198.51.100.7," + told + loopbacks}},
        {"ff02::1", "1 ::1", {"ff02::1," + told + loopbacks}},
        {"224.0.0.1 127.0.0.2", "2", {"224.0.0.1," + told + "the others."}},
        {"127.0.0.2 224.0.0.1", "2", {"224.0.0.1," + told + "127.0.0.2:8080."}},
        {"224.0.0.1 198.51.100.7", "1 ::1", {"224.0.0.1," + told + "the others.", "198.51.100.7," + told + loopbacks}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        std::filesystem::remove_all(folder / "config");
        win32::test::Reset();
        Store(ListenAddressValue, c.stored);
        ASSERT_EQ(Start(), 1);
        const std::string answering = std::string(ConnectsTo("127.0.0.1") ? "1 " : "") +
            (ConnectsTo("127.0.0.2") ? "2 " : "") + (ConnectsTo("::1") ? "::1" : "");
        EXPECT_EQ(answering.substr(0, answering.find_last_not_of(' ') + 1), c.answering);
        const auto boxes = win32::test::BoxesShown();
        ASSERT_EQ(boxes.size(), c.boxes.size());
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_EQ(boxes[i].text, "The setting \"ListenAddress\" names " + c.boxes[i]);
        }
        Finish();
    }
}

TEST_F(AppTest, ListenPortSetsThePortOfEveryListener)
{
    struct Case {
        const char* stored;  // null: no value
        unsigned short port;
        bool reported;
    };
    const Case cases[] = {
        {nullptr, 8080, false}, {"", 8080, false},   {"8081", 8081, false}, {" 8082 ", 8082, false}, {"0", 8080, true},
        {"65536", 8080, true},  {"80x", 8080, true}, {"-1", 8080, true},    {"8 081", 8080, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored != nullptr ? c.stored : "none");
        ASSERT_EQ(StartWithSetting(ListenPortValue, c.stored), 1);
        EXPECT_TRUE(ConnectsTo("127.0.0.1", c.port));
        EXPECT_TRUE(ConnectsTo("::1", c.port));
        const auto boxes = win32::test::BoxesShown();
        ASSERT_EQ(boxes.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_NE(boxes[0].text.find(std::string("\"ListenPort\" (\"") + c.stored + "\")"), std::string::npos)
                << boxes[0].text;
            EXPECT_NE(boxes[0].text.find("port 8080"), std::string::npos) << boxes[0].text;
        }
        const std::string where = "127.0.0.1:" + std::to_string(c.port) + " and [::1]:" + std::to_string(c.port);
        EXPECT_EQ(LinesStartingWith("Http Proxy Server listens on " + where).size(), 1u);
        Finish();
    }
}

// Another program on [::1]:8080 (a development server, say) leaves the proxy
// on the IPv4 loopback, with one line that says so; one on 127.0.0.1 stops it.
TEST_F(AppTest, ATakenIpv6LoopbackIsSaidOnceAndTheProxyRunsOnIpv4)
{
    PortHolder holder("::1");
    ASSERT_TRUE(holder.listening);
    testing::internal::CaptureStderr();
    ASSERT_EQ(Start(), 1);
    EXPECT_TRUE(ConnectsTo("127.0.0.1"));
    EXPECT_TRUE(win32::test::BoxesShown().empty());
    Finish();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zorvan-proxy: cannot listen on [::1]:8080 (the port is taken there); the proxy listens on "
              "127.0.0.1:8080.\n");
}

TEST_F(AppTest, IdleTimeoutAndMaxSessionsAreReadAtStartAndBadValuesReported)
{
    struct Case {
        const char* idle;  // null: no value
        const char* sessions;
        win32::DWORD browserIdleMs;
        int maxSessions;
        int reports;  // boxes
    };
    const Case cases[] = {
        {nullptr, nullptr, 60000, 2000, 0},
        {"", "", 60000, 2000, 0},
        {"5", " 10 ", 5000, 10, 0},
        {"1", "1", 1000, 1, 0},
        {"86400", "20000", 86400000, 20000, 0},
        {"0", "0", 60000, 2000, 2},
        {"86401", "20001", 60000, 2000, 2},
        {"1m", "7 7", 60000, 2000, 2},
        {"-5", "99999999999999999999", 60000, 2000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.idle != nullptr ? c.idle : "none") + " / " +
                     (c.sessions != nullptr ? c.sessions : "none"));
        std::filesystem::remove_all(folder / "config");
        win32::test::Reset();
        if (c.idle != nullptr) {
            Store(IdleTimeoutValue, c.idle);
        }
        if (c.sessions != nullptr) {
            Store(MaxSessionsValue, c.sessions);
        }
        ASSERT_EQ(Start(), 1);
        const SessionLimits limits = app->GetSessionLimits();
        EXPECT_EQ(limits.browserIdleMs, c.browserIdleMs);
        EXPECT_EQ(limits.tunnelIdleMs, c.browserIdleMs * 10);
        EXPECT_EQ(limits.maxSessions, c.maxSessions);
        const auto boxes = win32::test::BoxesShown();
        ASSERT_EQ(boxes.size(), static_cast<std::size_t>(c.reports));
        if (c.reports != 0) {
            EXPECT_EQ(boxes[0].text,
                      std::string("The setting \"IdleTimeout\" (\"") + c.idle +
                          "\") is not a whole number from 1 to 86400 (seconds); the proxy uses 60.");
            EXPECT_EQ(boxes[1].text,
                      std::string("The setting \"MaxSessions\" (\"") + c.sessions +
                          "\") is not a whole number from 1 to 20000 (sessions); the proxy uses 2000.");
        }
        Finish();
    }
}

TEST_F(AppTest, OriginTimeoutIsReadAtStartAndBadValuesReported)
{
    struct Case {
        const char* stored;  // null: no value
        win32::DWORD originAnswerMs;
        bool reported;
    };
    const Case cases[] = {
        {nullptr, 60000, false},    {"", 60000, false},     {"0", 0, false},     {" 5 ", 5000, false},
        {"86400", 86400000, false}, {"86401", 60000, true}, {"-1", 60000, true}, {"1.5", 60000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored != nullptr ? c.stored : "none");
        ASSERT_EQ(StartWithSetting(OriginTimeoutValue, c.stored), 1);
        EXPECT_EQ(app->GetSessionLimits().originAnswerMs, c.originAnswerMs);
        const auto boxes = win32::test::BoxesShown();
        ASSERT_EQ(boxes.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(boxes[0].text,
                      std::string("The setting \"OriginTimeout\" (\"") + c.stored +
                          "\") is not a whole number from 0 to 86400 (seconds); the proxy uses 60.");
        }
        Finish();
    }
}

TEST_F(AppTest, ADamagedSettingsFileIsKeptAside)
{
    const std::filesystem::path file = folder / "config" / "zorvan" / "registry.reg";
    std::filesystem::create_directories(file.parent_path());
    const std::string damaged = "REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Zorvan Teskel\\Http Proxy Server]\n"
                                "\"RecvPermitSize\"=\"6\"\n\x01\x02 binary rubbish\n";
    std::ofstream(file, std::ios::binary) << damaged;

    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(app->Throttle.GetLevel(), 6);
    Finish();
    int copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().rfind("registry.reg.damaged-", 0) == 0) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(kept, damaged);
            ++copies;
        }
    }
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(Stored(RecvPermitSizeValue), "6");
    EXPECT_EQ(Stored(MainDirectoryValue), startDirectory.string());
}

}  // namespace

namespace {

TEST_F(AppTest, ConnectPortsDecideWhichPortsTunnelsReach)
{
    OriginServer origin([](OriginServer& server, TestSocket&, int) { server.HoldUntilStopped(); });
    const std::string port = std::to_string(origin.Port());
    struct Case {
        const char* stored;  // null: no value
        const char* answer;  // how the proxy's reply starts
    };
    const std::string listed = "443, " + port;
    const Case cases[] = {{nullptr, "HTTP/1.1 403"},
                          {"", "HTTP/1.1 403"},
                          {listed.c_str(), "HTTP/1.1 200"},
                          {"*", "HTTP/1.1 200"},
                          {"443", "HTTP/1.1 403"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored != nullptr ? c.stored : "none");
        ASSERT_EQ(StartWithSetting("ConnectPorts", c.stored), 1);
        TestSocket browser;
        ASSERT_TRUE(browser.Connect(8080));
        ASSERT_TRUE(browser.SendAll("CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n"));
        EXPECT_EQ(browser.ReadHead(EndToEndMs).rfind(c.answer, 0), 0u);
        browser.Close();
        Finish();
    }
}

}  // namespace

namespace {

// The three values of the line, each on its own: a value that is not valid
// is reported in one box and leaves the default.
TEST_F(AppTest, LineSettingsAreAppliedOrReportedAndLeftAtTheirDefaults)
{
    const int usual[RecvThrottle::LevelCount] = {250, 500, 1000, 1600, 2000, 4000, 8000, 16000, 32000};
    const int slow3g[RecvThrottle::LevelCount] = {1000, 2000, 4000, 8000, 16000, 32000, 50000, 187500, 1250000};
    struct Case {
        const char* value;
        const char* stored;
        bool reported;
        const int* rates;
        int smooth;
        int latency;
    };
    const Case cases[] = {
        {RecvRatesValue, "1000, 2000 4000,8000\t16000 32000 50000 187500 1250000", false, slow3g, 0, 0},
        {RecvRatesValue, "", false, usual, 0, 0},
        {RecvRatesValue, "250 500 1000 1600 2000 4000 8000 16000", true, usual, 0, 0},
        {RecvRatesValue, "250 500 1000 1600 2000 4000 8000 16000 32000 64000", true, usual, 0, 0},
        {RecvRatesValue, "250 500 1000 1600 2000 4000 8000 16000 16000", true, usual, 0, 0},
        {RecvRatesValue, "99 500 1000 1600 2000 4000 8000 16000 32000", true, usual, 0, 0},
        {RecvRatesValue, "250 500 1000 1600 2000 4000 8000 16000 100000001", true, usual, 0, 0},
        {RecvRatesValue, "-250 500 1000 1600 2000 4000 8000 16000 32000", true, usual, 0, 0},
        {RecvRatesValue, "250 500 1e3 1600 2000 4000 8000 16000 32000", true, usual, 0, 0},
        {RecvSmoothValue, "1", false, usual, 1, 0},
        {RecvSmoothValue, "0", false, usual, 0, 0},
        {RecvSmoothValue, "yes", true, usual, 0, 0},
        {RecvSmoothValue, "2", true, usual, 0, 0},
        {RecvLatencyValue, "150", false, usual, 0, 150},
        {RecvLatencyValue, " 400 ", false, usual, 0, 400},
        {RecvLatencyValue, "5000", false, usual, 0, 5000},
        {RecvLatencyValue, "5001", true, usual, 0, 0},
        {RecvLatencyValue, "-1", true, usual, 0, 0},
        {RecvLatencyValue, "200ms", true, usual, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value) + "=" + c.stored);
        std::filesystem::remove_all(folder / "config");
        win32::test::Reset();
        Store(c.value, c.stored);
        ASSERT_EQ(Start(), 1);
        int rates[RecvThrottle::LevelCount] = {};
        app->Throttle.GetRates(rates);
        EXPECT_TRUE(std::equal(rates, rates + RecvThrottle::LevelCount, c.rates));
        EXPECT_EQ(app->Throttle.GetSmooth(), c.smooth);
        EXPECT_EQ(app->Throttle.GetLatency(), c.latency);
        const auto boxes = win32::test::BoxesShown();
        ASSERT_EQ(boxes.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_NE(boxes[0].text.find(std::string("\"") + c.value + "\" (\"" + c.stored + "\")"), std::string::npos)
                << boxes[0].text;
        }
        Finish();
    }
}

// Settings read again while the program runs report a bad value only when
// it is not the one reported last.
TEST_F(AppTest, ABadLineSettingIsReportedOnce)
{
    Store(RecvRatesValue, "fast");
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(win32::test::BoxesShown().size(), 1u);
    app->ApplyLineSettings();
    EXPECT_EQ(win32::test::BoxesShown().size(), 1u);
    Store(RecvRatesValue, "faster");
    app->ApplyLineSettings();
    EXPECT_EQ(win32::test::BoxesShown().size(), 2u);
    Store(RecvRatesValue, "100 200 300 400 500 600 700 800 900");
    app->ApplyLineSettings();
    EXPECT_EQ(win32::test::BoxesShown().size(), 2u);
    EXPECT_EQ(app->Throttle.GetLevel(), -1);
    app->Throttle.SetLevel(8);
    EXPECT_EQ(app->Throttle.GetRate(), 900);
    Store(RecvRatesValue, "faster");
    app->ApplyLineSettings();
    EXPECT_EQ(win32::test::BoxesShown().size(), 3u);
    EXPECT_EQ(app->Throttle.GetRate(), 32000);
}

}  // namespace
