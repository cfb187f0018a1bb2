// Session line composition, colours and the statistics arithmetic.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Win32.h"
#include "proxy/SessionLog.h"
#include "tests/support/StandaloneHost.h"

namespace {

TEST(SessionLogTest, ColoursFollowTheNumberModuloEleven)
{
    EXPECT_EQ(SessionColour(12), win32::RGB(255, 0, 0));
    EXPECT_EQ(SessionColour(11), win32::RGB(0, 0, 0));
    EXPECT_EQ(SessionColour(0), win32::RGB(0, 0, 0));
    EXPECT_EQ(SessionColour(2), win32::RGB(0, 200, 0));
    EXPECT_EQ(SessionColour(6), win32::RGB(128, 128, 255));
    EXPECT_EQ(SessionColour(10), win32::RGB(255, 0, 128));
}

TEST(SessionLogTest, LinesCarryNumberArrowAndColour)
{
    StandaloneHost host;
    const int first = WriteSessionLine("GET / HTTP/1.1", 3, 1, 0);
    const int second = WriteSessionLine("HTTP/1.1 200 OK", 12, 0, 0);
    const int empty = WriteSessionLine("", 7, 1, 0);
    EXPECT_NE(first, 0);
    EXPECT_NE(second, first);
    auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "<3> → GET / HTTP/1.1");
    EXPECT_EQ(lines[0].colour, win32::RGB(0, 0, 255));
    EXPECT_EQ(lines[1].text, "<12> ← HTTP/1.1 200 OK");
    EXPECT_EQ(lines[1].colour, win32::RGB(255, 0, 0));
    EXPECT_EQ(lines[2].text, "<7> → ");
    EXPECT_EQ(lines[2].id, empty);
}

TEST(SessionLogTest, RewritingKeepsTheLineAndItsId)
{
    StandaloneHost host;
    const int id = WriteSessionLine("send       1 Byte", 4, 0, 0);
    EXPECT_EQ(WriteSessionLine("send       2 Byte", 4, 0, id), id);
    auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "<4> ← send       2 Byte");
    // A line that is gone: the id comes back unchanged, nothing is added.
    EXPECT_EQ(WriteSessionLine("x", 4, 0, 9999), 9999);
    EXPECT_EQ(host.Lines().size(), 1u);
}

TEST(SessionLogTest, LongLinesAreCutWithAMarkThatCountsWhatIsLeftOut)
{
    StandaloneHost host;
    const std::string prefix = "<1> → ";
    const std::size_t room = MaxLogLineLength - prefix.size();
    WriteSessionLine(std::string(room, 'h').c_str(), 1, 1, 0);
    WriteSessionLine(std::string(70000, 'h').c_str(), 1, 1, 0);
    // An escape or a character that does not fit whole is left out whole.
    WriteSessionLine((std::string(room - 3, 'h') + "\x1b" + "tail").c_str(), 1, 1, 0);
    WriteSessionLine((std::string(room - 1, 'h') + "日本").c_str(), 1, 1, 0);
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, prefix + std::string(room, 'h'));
    EXPECT_EQ(lines[1].text, prefix + std::string(room, 'h') + " … [" + std::to_string(70000 - room) + " more bytes]");
    EXPECT_EQ(lines[2].text, prefix + std::string(room - 3, 'h') + " … [5 more bytes]");
    EXPECT_EQ(lines[3].text, prefix + std::string(room - 1, 'h') + " … [6 more bytes]");
}

TEST(SessionLogTest, ControlCharactersAndBytesThatAreNotUtf8AreShownEscaped)
{
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text and a tab", "HTTP/1.1 200 OK\tfine", "HTTP/1.1 200 OK\tfine"},
        {"a title and a clear screen", "200 \x1b]0;TITLE\x07\x1b[2J", "200 \\x1b]0;TITLE\\x07\\x1b[2J"},
        {"C0 and DEL", "\x01\r\n\x7f", "\\x01\\x0d\\x0a\\x7f"},
        {"C1 as UTF-8 (CSI, NEL)",
         "a\xc2\x9b"
         "2Jb\xc2\x85",
         "a\\xc2\\x9b2Jb\\xc2\\x85"},
        {"C1 as raw bytes",
         "\x9b"
         "2J\x80",
         "\\x9b2J\\x80"},
        {"the first code point after C1", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        {"Japanese and an emoji", "終了 \xf0\x9f\x98\x80", "終了 \xf0\x9f\x98\x80"},
        {"Latin-1 text", "caf\xe9 ok", "caf\\xe9 ok"},
        {"overlong forms", "\xc0\x80\xe0\x80\xaf", "\\xc0\\x80\\xe0\\x80\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80\xf5", "\\xf4\\x90\\x80\\x80\\xf5"},
        {"a character cut off at the end", "ok\xe6\x97", "ok\\xe6\\x97"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char out[256 + CutMarkRoom];
        EXPECT_EQ(ShowNetworkText(c.text.c_str(), out, 256), c.shown.size());
        EXPECT_EQ(std::string(out), c.shown);
    }
    StandaloneHost host;
    WriteSessionLine("HTTP/1.1 200 \x1b[2J", 5, 0, 0);
    ASSERT_EQ(host.Lines().size(), 1u);
    EXPECT_EQ(host.Lines()[0].text, "<5> ← HTTP/1.1 200 \\x1b[2J");
}

TEST(SessionLogTest, TickDiffAcrossTheWrapIsOneLess)
{
    EXPECT_EQ(TickDiff(1500, 1000), 500u);
    EXPECT_EQ(TickDiff(1000, 1000), 0u);
    EXPECT_EQ(TickDiff(5, 0xFFFFFFFBu), 9u);
}

struct RateCase {
    long long total;
    unsigned elapsed;
    long long rate;
};

TEST(SessionLogTest, RateIsRoundedUpToOneDecimalThenCut)
{
    const RateCase cases[] = {
        {2, 0, 2000}, {2, 1, 2000}, {1, 3, 333}, {1000, 1000, 1000}, {10485760, 20, 524288000},
        {0, 50, 0},   {7, 2, 3500},
    };
    for (const RateCase& c : cases) {
        EXPECT_EQ(TransferRate(c.total, c.elapsed), c.rate) << c.total << " bytes in " << c.elapsed << " ms";
    }
    EXPECT_DOUBLE_EQ(RoundUp(333.3333, 1), 333.4);
    EXPECT_DOUBLE_EQ(RoundUp(2.0, 1), 2.0);
}

TEST(SessionLogTest, PercentIsCutAndMayPassAHundred)
{
    EXPECT_EQ(TransferPercent(500, 2000), 25);
    EXPECT_EQ(TransferPercent(1999, 2000), 99);
    EXPECT_EQ(TransferPercent(3000, 2000), 150);
}

// The texts equal those of the int layouts for every value an int holds.
TEST(SessionLogTest, StatisticsTextsMatchTheIntLayouts)
{
    char got[160];
    char want[160];
    const int values[][4] = {
        {0, 0, 0, 0}, {125, 1000, 250, 12}, {1234567, 1234567, 98765432, 100}, {INT_MAX, 1, INT_MAX, 5}};
    for (const auto& v : values) {
        FormatSendStatistics(got, sizeof got, v[0], v[2]);
        std::snprintf(want, sizeof want, "send % 7d Byte (% 7d Byte/sec).", v[0], v[2]);
        EXPECT_STREQ(got, want);
        FormatRecvStatistics(got, sizeof got, v[0], 0, v[2]);
        std::snprintf(want, sizeof want, "recv % 7d / % 7d Byte (% 7d Byte/sec).", v[0], 0, v[2]);
        EXPECT_STREQ(got, want);
    }
    FormatRecvStatistics(got, sizeof got, 500, 2000, 1000);
    std::snprintf(want, sizeof want, "recv % 7d / % 7d Byte (% 7d Byte/sec : % 3d %% ).", 500, 2000, 1000, 25);
    EXPECT_STREQ(got, want);
    EXPECT_STREQ(got, "recv     500 /    2000 Byte (   1000 Byte/sec :  25 % ).");
    // Past 2 GiB the count goes on instead of wrapping.
    FormatSendStatistics(got, sizeof got, 3000000000LL, 1);
    EXPECT_STREQ(got, "send  3000000000 Byte (      1 Byte/sec).");
}

TEST(SessionLogTest, StartTextIsAddressAndTwentyFourCharacterTime)
{
    char text[128];
    FormatStartText(text, sizeof text, "::1", 0);
    EXPECT_EQ(std::string(text).rfind("Start Session. Client is ::1 : ", 0), 0u) << text;
    FormatStartText(text, sizeof text, "127.0.0.1", 0);
    const std::string prefix = "Start Session. Client is 127.0.0.1 : ";
    const std::string line(text);
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    const std::string stamp = line.substr(prefix.size());
    ASSERT_EQ(stamp.size(), 24u) << stamp;
    // Www Mmm dd hh:mm:ss yyyy
    EXPECT_EQ(stamp[3], ' ');
    EXPECT_EQ(stamp[7], ' ');
    EXPECT_EQ(stamp[13], ':');
    EXPECT_EQ(stamp[16], ':');
    EXPECT_TRUE(stamp.substr(20) == "1970" || stamp.substr(20) == "1969") << stamp;
}

TEST(SessionLogTest, StatisticsLineIsAddedOnceThenRewritten)
{
    StandaloneHost host;
    StatisticsLine line(5, 0);
    line.Update(100, 400);
    line.Update(400, 400);
    auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind("<5> ← recv     400 /     400 Byte (", 0), 0u) << lines[0].text;
    EXPECT_NE(lines[0].text.find(":  100 % )."), std::string::npos) << lines[0].text;
}

TEST(SessionLogTest, NothingIsWrittenWithTheNormalSwitchOff)
{
    StandaloneHost host;
    host.SetNormalLogSwitch(0);
    StatisticsLine line(5, 1);
    line.Update(100, 0);
    EXPECT_EQ(host.WriteCount(), 0);
}

struct MaskCase {
    const char* line;
    const char* shown;
};

TEST(SessionLogTest, CredentialsShowOnlyTheirScheme)
{
    const MaskCase cases[] = {
        {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic ********"},
        {"Proxy-Authorization: Basic eDp5", "Proxy-Authorization: Basic ********"},
        {"proxy-authorization:Digest username=\"u\", response=\"abc\"", "proxy-authorization:Digest ********"},
        {"AUTHORIZATION:\tBearer  tok.en \t", "AUTHORIZATION:\tBearer ********"},
        {"Authorization: secret-token-without-scheme", "Authorization: ********"},
        {"Proxy-Authorization : Basic eDp5", "Proxy-Authorization : Basic ********"},
        {"Authorization:", "Authorization:"},
        {"X-Authorization: Basic eDp5", "X-Authorization: Basic eDp5"},
        {"Authorization-Info: nextnonce=1", "Authorization-Info: nextnonce=1"},
        {"Host: example.test", "Host: example.test"},
        {"no colon Authorization", "no colon Authorization"},
    };
    for (const MaskCase& c : cases) {
        TextString shown;
        MaskCredentials(c.line, shown);
        EXPECT_STREQ(shown.data, c.shown) << c.line;
    }
}

TEST(SessionLogTest, HeaderLinesFollowTheSystemSwitch)
{
    StandaloneHost host;
    WriteHeaderLogLine("Authorization: Basic eDp5", 2, 1);
    EXPECT_EQ(host.WriteCount(), 0);
    host.SetSystemLogSwitch(1);
    WriteHeaderLogLine("Authorization: Basic eDp5", 2, 1);
    ASSERT_EQ(host.Lines().size(), 1u);
    EXPECT_EQ(host.Lines()[0].text, "<2> → Authorization: Basic ********");
}

}  // namespace
