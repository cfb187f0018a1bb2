// The console's log file (bytes on disk, name, the report line, failures) and
// the hex dump, byte for byte.
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/window/ConsoleTestSupport.h"
#include "window/HexDump.h"
#include "window/TimeStamp.h"

namespace {

namespace fs = std::filesystem;

// text against a pattern in which '#' stands for one digit.
bool Matches(const std::string& text, const std::string& pattern)
{
    if (text.size() != pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

const std::string LogName = "Zorvan Teskel's console log - ####-##-## ##-##-##.log";

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> LogFiles(const fs::path& directory)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        if (Matches(name, LogName)) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Runs each test in a fresh temporary directory made the current one.
class ConsoleLogTest : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        previous = fs::current_path();
        directory = fs::temp_directory_path() /
            ("console-log-" + std::to_string(win32::GetCurrentProcessId()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory);
        fs::create_directories(directory);
        fs::current_path(directory);
    }
    void TearDown() override
    {
        fs::current_path(previous);
        fs::remove_all(directory);
        ConsoleTest::TearDown();
    }
    // The one log file saved, its bytes.
    std::string OnlyLog()
    {
        std::vector<fs::path> files = LogFiles(directory);
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : ReadAll(files.front());
    }

    fs::path previous;
    fs::path directory;
};

TEST_F(ConsoleLogTest, AFreshConsoleWritesOneBlankLine)
{
    TestConsole console;
    ASSERT_EQ(console.Create(nullptr), 1);
    console.SaveLog();
    EXPECT_EQ(OnlyLog(), " \r\n");
    ScopedLock guard(console);
    ASSERT_EQ(console.LineCount(), 2);
    std::vector<fs::path> files = LogFiles(directory);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(console.LastText(), files.front().string() + " : Save text success.");
    const TextFormat& format = console.LineAt(1)->format;
    EXPECT_EQ(format.colour, win32::RGB(0, 160, 0));
    EXPECT_EQ(format.height, 22);
}

TEST_F(ConsoleLogTest, TenLinesThenTheGreenLineWhichTheNextSaveIncludes)
{
    TestConsole console;
    ASSERT_EQ(console.Create(nullptr), 1);
    std::string expected = " \r\n";
    for (int i = 1; i < 10; ++i) {
        std::string text = std::string("<").append(std::to_string(i)) + "> → GET http://example.test/ HTTP/1.1 日本語";
        console.AddStyledLine(text.c_str(), i % 11);
        expected += text + "\r\n";
    }
    console.SaveLog();
    EXPECT_EQ(OnlyLog(), expected);
    std::string report;
    {
        ScopedLock guard(console);
        report = console.LastText();
    }
    EXPECT_TRUE(report.ends_with(" : Save text success."));

    // Within the same second the name is the same; over a longer file of that
    // name nothing of the older content may remain.
    for (const fs::path& file : LogFiles(directory)) {
        fs::remove(file);
    }
    TextString when;
    for (int ahead = 0; ahead < 3; ++ahead) {
        TimeStamp stamp;
        stamp.captured += ahead;
        stamp.Format('-', ' ', '-', when);
        std::ofstream(directory / ("Zorvan Teskel's console log - " + std::string(when.data) + ".log"))
            << std::string(10000, 'X');
    }
    console.SaveLog();
    bool found = false;
    for (const fs::path& file : LogFiles(directory)) {
        std::string bytes = ReadAll(file);
        if (bytes.find('X') == std::string::npos) {
            EXPECT_EQ(bytes, expected + report + "\r\n");
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(ConsoleLogTest, ADirectoryNobodyCanWriteGivesTheRedLine)
{
    TestConsole console;
    ASSERT_EQ(console.Create(nullptr), 1);
    // No file can be made in /proc, not even by root.
    fs::current_path("/proc");
    console.SaveLog();
    fs::current_path(directory);
    ScopedLock guard(console);
    std::string line = console.LastText();
    EXPECT_TRUE(line.starts_with("/proc/Zorvan Teskel's console log - ")) << line;
    EXPECT_TRUE(line.ends_with(".log : Save text failed.")) << line;
    EXPECT_EQ(console.LineAt(console.LineCount() - 1)->format.colour, win32::RGB(255, 0, 0));
    EXPECT_EQ(console.LineAt(console.LineCount() - 1)->format.height, 27);
}

TEST_F(ConsoleLogTest, AShortWriteIsAFailure)
{
    TestConsole console;
    ASSERT_EQ(console.Create(nullptr), 1);
    for (int i = 0; i < 200; ++i) {
        console.AddLine("a line that takes some room in the file");
    }
    struct rlimit old { };
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 1000;
    auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    console.SaveLog();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldSignal);
    ScopedLock guard(console);
    EXPECT_TRUE(console.LastText().ends_with(" : Save text failed.")) << console.LastText();
    EXPECT_EQ(console.LineAt(console.LineCount() - 1)->format.colour, win32::RGB(255, 0, 0));
}

TEST_F(ConsoleLogTest, F12SavesAsTheMenuDoes)
{
    TestConsole console;
    Open(console, 400, 300);
    console.AddLine("typed by a session");
    win32::test::PressKey(console.Handle(), win32::VK_F12);
    win32::test::PumpMessages();
    EXPECT_EQ(OnlyLog(), " \r\ntyped by a session\r\n");
    ScopedLock guard(console);
    EXPECT_TRUE(console.LastText().ends_with(" : Save text success."));
}

std::string Row(const std::string& label, const std::string& hex, const std::string& chars)
{
    std::string row = label + " " + hex;
    row.resize(58, ' ');
    row += chars;
    row.resize(74, ' ');
    return row + "\n";
}

TEST(HexDump, RowsByteForByte)
{
    struct Case {
        std::vector<unsigned char> bytes;
        int label;
        std::string expected;
    };
    std::vector<unsigned char> twenty;
    for (int i = 0; i < 20; ++i) {
        twenty.push_back(static_cast<unsigned char>('A' + i));
    }
    const Case cases[] = {
        {{0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x00}, 0, Row("0000:0000", "48 65 6C 6C 6F 00 ", "Hello.")},
        {{0, 31, 32, 126, 127, 255}, 0, Row("0000:0000", "00 1F 20 7E 7F FF ", ".. ~..")},
        {twenty, -1,
         Row("0000:0000", "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ", "ABCDEFGHIJKLMNOP") +
             Row("0000:0010", "51 52 53 54 ", "QRST")},
        {twenty, 0x1FFF8,
         Row("0001:fff8", "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ", "ABCDEFGHIJKLMNOP") +
             Row("0002:0008", "51 52 53 54 ", "QRST")},
        {{0xAB}, -5, Row("ffff:fffb", "AB ", ".")},
        {{}, 0, ""},
    };
    for (const Case& c : cases) {
        TextString out;
        FormatHexDump(c.bytes.data(), static_cast<int>(c.bytes.size()), out, 16, c.label);
        EXPECT_EQ(std::string(out.data), c.expected) << "label " << c.label;
    }
    // The Hello row at its documented positions.
    const unsigned char hello[] = {0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x00};
    TextString out;
    FormatHexDump(hello, 6, out, 16, 0);
    ASSERT_EQ(out.Length(), 75);
    EXPECT_EQ(std::string(out.data + 58, 6), "Hello.");
    EXPECT_EQ(out.data[74], '\n');
    EXPECT_EQ(out.data[75], '\0');
    // Another row width follows the same layout: 4n + 11 bytes a row.
    FormatHexDump(hello, 6, out, 4, -1);
    EXPECT_EQ(std::string(out.data), "0000:0000 48 65 6C 6C Hell\n0000:0004 6F 00       o.  \n");
}

TEST_F(ConsoleLogTest, DumpMemoryShowsTheHeaderAndRowsInTheFixedFace)
{
    TestConsole console;
    ASSERT_EQ(console.Create(nullptr), 1);
    unsigned char bytes[20];
    for (int i = 0; i < 20; ++i) {
        bytes[i] = static_cast<unsigned char>(i * 13);
    }
    console.DumpMemory(bytes, 20, "a title");
    console.DumpMemory(bytes, 0, nullptr);
    ScopedLock guard(console);
    ASSERT_EQ(console.LineCount(), 1 + 5 + 2);
    EXPECT_TRUE(Matches(console.TextAt(1), "[####/##/## ##:##:##]  a title")) << console.TextAt(1);
    EXPECT_EQ(console.LineAt(1)->format.colour, win32::RGB(255, 0, 0));
    char address[64];
    auto value = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(bytes));
    std::snprintf(address, sizeof(address), "%04llX:%04llX", value >> 16, value & 0xFFFF);
    EXPECT_EQ(console.TextAt(2), "Dump memory address is " + std::string(address) + ".");
    EXPECT_EQ(console.TextAt(3), "Dump memory size is 20 byte.");
    TextString row;
    FormatHexDump(bytes, 16, row, 16, 0);
    std::string first(row.data);
    EXPECT_EQ(console.TextAt(4), first.substr(0, first.size() - 1));
    FormatHexDump(bytes + 16, 4, row, 16, 16);
    std::string second(row.data);
    EXPECT_TRUE(console.TextAt(5).starts_with("0000:0010 D0 DD EA F7 "));
    EXPECT_EQ(console.TextAt(5), second.substr(0, second.size() - 1));
    EXPECT_EQ(console.TextAt(5).size(), 74u);
    for (int i = 2; i <= 5; ++i) {
        EXPECT_STREQ(console.LineAt(i)->format.face.data, "ＭＳ ゴシック");
        EXPECT_EQ(console.LineAt(i)->format.height, 16);
        EXPECT_EQ(console.LineAt(i)->format.colour, win32::RGB(0, 0, 0));
    }
    // No title: no time-stamp line, and no rows for size 0.
    EXPECT_TRUE(console.TextAt(6).starts_with("Dump memory address is "));
    EXPECT_EQ(console.TextAt(7), "Dump memory size is 0 byte.");
}

}  // namespace
