// The tick count, sleeping, the current directory and the program's module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/platform/kernel/KernelTestSupport.h"

using namespace win32;

namespace {

// Both readings are cut to whole milliseconds, so a sleep of 50 ms can show as 49. The upper bound
// only catches a counter that jumps or runs backwards, since a negative difference becomes a huge
// unsigned value.
TEST(TickCount, AdvancesWithSleep)
{
    const DWORD before = GetTickCount();
    Sleep(50);
    const DWORD elapsed = GetTickCount() - before;
    EXPECT_GE(elapsed, 49u);  // the counter has millisecond steps
    EXPECT_LT(elapsed, 60000u);
    Sleep(0);  // yields and returns
}

TEST(TickCount, WrapsAt32BitsAndDifferencesStayRight)
{
    // Move the counter 30 ms short of its wrap.
    SetTickCountOffsetForTesting(0);
    const DWORD now = GetTickCount();
    // With a shift of 0xFFFFFFFF - 30 - now the counter reads about 0xFFFFFFE1. After 100 ms it
    // reads about 0x45 (69), and 0x45 - 0xFFFFFFE1 in 32-bit unsigned arithmetic is 100 again.
    SetTickCountOffsetForTesting(0xFFFFFFFFu - 30u - now);
    const DWORD before = GetTickCount();
    EXPECT_GT(before, 0xFFFFFFFFu - 100u);
    Sleep(100);
    const DWORD after = GetTickCount();
    // The shift is shared by the whole process, so it is undone right after the last reading,
    // before later tests use the counter.
    SetTickCountOffsetForTesting(0);
    EXPECT_LT(after, before);  // wrapped
    const DWORD elapsed = after - before;
    EXPECT_GE(elapsed, 99u);
    EXPECT_LT(elapsed, 60000u);
}

// Gives each test a fresh temporary directory and puts the process's current directory back
// afterwards, because that setting outlives a test.
class CurrentDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = std::filesystem::current_path();
        const std::string pattern = (std::filesystem::temp_directory_path() / "kernel-dir-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs a writable copy.
        std::string buffer = pattern;
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        // The system reports the current directory with symbolic links resolved; without this the
        // text comparisons fail where the temporary directory is reached through a link.
        temp = std::filesystem::canonical(buffer);
    }
    void TearDown() override
    {
        // Leave the directory before it is deleted, or the process would stand in a directory that
        // no longer exists.
        std::filesystem::current_path(saved);
        std::filesystem::remove_all(temp);
    }
    std::filesystem::path saved;
    std::filesystem::path temp;
};

TEST_F(CurrentDirectory, ReportsTheSizeNeededThenTheText)
{
    ASSERT_TRUE(SetCurrentDirectoryA(temp.c_str()));
    const std::string expected = temp.string();
    char one[1];
    EXPECT_EQ(GetCurrentDirectoryA(1, one), expected.size() + 1);
    EXPECT_EQ(GetCurrentDirectoryA(0, nullptr), expected.size() + 1);
    // One byte short: the text fits but its terminating zero does not. For a path of 20
    // characters, a buffer of 20 yields 21 (the size needed), while a large one yields 20 (the
    // length written).
    std::string exact(expected.size(), 'x');
    EXPECT_EQ(GetCurrentDirectoryA(static_cast<DWORD>(exact.size()), exact.data()), expected.size() + 1);
    char buffer[4096];
    EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), expected.size());
    EXPECT_STREQ(buffer, expected.c_str());
}

TEST_F(CurrentDirectory, SettingAMissingDirectoryFailsAndKeepsTheOldOne)
{
    ASSERT_TRUE(SetCurrentDirectoryA(temp.c_str()));
    EXPECT_FALSE(SetCurrentDirectoryA((temp / "missing").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(SetCurrentDirectoryA(""));
    EXPECT_FALSE(SetCurrentDirectoryA(nullptr));
    EXPECT_EQ(std::filesystem::current_path(), temp);
}

TEST(Module, ProgramPathIsTheRunningExecutable)
{
    HMODULE self = GetModuleHandleA(nullptr);
    EXPECT_NE(self, nullptr);
    EXPECT_EQ(GetModuleHandleA("other.dll"), nullptr);
    char path[4096];
    const DWORD length = GetModuleFileNameA(self, path, sizeof path);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::filesystem::path(path), std::filesystem::canonical("/proc/self/exe"));
    char shortBuffer[5];
    // A path too long for the buffer is cut: 5 is returned, the buffer size, with 4 characters and
    // the terminating zero stored. Only the last error tells this from a full result.
    EXPECT_EQ(GetModuleFileNameA(nullptr, shortBuffer, sizeof shortBuffer), sizeof shortBuffer);
    EXPECT_EQ(std::strlen(shortBuffer), 4u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(ByteStrings, KernelStringHelpers)
{
    char buffer[16];
    EXPECT_EQ(lstrlenA(nullptr), 0);
    EXPECT_EQ(lstrlenA("abc"), 3);
    lstrcpyA(buffer, "ab");
    lstrcatA(buffer, "cd");
    EXPECT_STREQ(buffer, "abcd");
    // The count includes the terminating zero, so 4 copies three characters.
    lstrcpynA(buffer, "abcdef", 4);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(lstrcmpiA("Host", "hOST"), 0);
    EXPECT_LT(lstrcmpA("a", "b"), 0);
    EXPECT_GT(lstrcmpiA("b", "A"), 0);
}

}  // namespace
