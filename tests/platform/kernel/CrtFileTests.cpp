// The low-level file calls on real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Win32.h"

using namespace win32;

namespace {

class CrtFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string buffer = (std::filesystem::temp_directory_path() / "kernel-crt-XXXXXX").string();
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        folder = buffer;
        path = (folder / "data.bin").string();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string Contents(int fd)
    {
        const long length = _filelength(fd);
        std::string text(static_cast<std::size_t>(length), '\0');
        _lseek(fd, 0, FILE_ORIGIN_SET);
        EXPECT_EQ(_read(fd, text.data(), static_cast<unsigned>(text.size())), length);
        return text;
    }

    std::filesystem::path folder;
    std::string path;
};

TEST_F(CrtFile, CreateWriteSeekAndRead)
{
    int fd = _open(path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_filelength(fd), 0);
    EXPECT_EQ(_write(fd, "hello world", 11), 11);
    EXPECT_EQ(_filelength(fd), 11);
    EXPECT_EQ(_lseek(fd, 6, FILE_ORIGIN_SET), 6);
    char five[6] = {};
    EXPECT_EQ(_read(fd, five, 5), 5);
    EXPECT_STREQ(five, "world");
    EXPECT_EQ(_read(fd, five, 5), 0);  // end of file
    EXPECT_EQ(_lseek(fd, -5, FILE_ORIGIN_END), 6);
    EXPECT_EQ(_lseek(fd, -2, FILE_ORIGIN_CUR), 4);
    EXPECT_EQ(_lseek(fd, -100, FILE_ORIGIN_SET), -1);
    EXPECT_EQ(_lseek(fd, 0, 7), -1);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(_close(fd), -1);
}

TEST_F(CrtFile, ChsizeGrowsWithZerosShrinksAndKeepsThePosition)
{
    int fd = _open(path.c_str(), _O_RDWR | _O_CREAT, _S_IREAD | _S_IWRITE);
    ASSERT_GE(fd, 0);
    _write(fd, "abc", 3);
    EXPECT_EQ(_chsize(fd, 8), 0);
    EXPECT_EQ(_filelength(fd), 8);
    EXPECT_EQ(_lseek(fd, 0, FILE_ORIGIN_CUR), 3);
    EXPECT_EQ(Contents(fd), std::string("abc\0\0\0\0\0", 8));
    EXPECT_EQ(_chsize(fd, 2), 0);
    EXPECT_EQ(Contents(fd), "ab");
    EXPECT_EQ(_chsize(fd, 0), 0);
    EXPECT_EQ(_filelength(fd), 0);
    EXPECT_EQ(_chsize(fd, -1), -1);
    _close(fd);
}

TEST_F(CrtFile, FailuresReportMinusOne)
{
    EXPECT_EQ(_open((folder / "missing").c_str(), _O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_open(nullptr, _O_RDONLY), -1);
    EXPECT_EQ(_filelength(-1), -1);
    EXPECT_EQ(_chsize(-1, 0), -1);
    EXPECT_EQ(_write(-1, "x", 1), -1);
    EXPECT_EQ(_read(-1, nullptr, 0), -1);
    // A descriptor open for reading only cannot be resized.
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT, _S_IREAD | _S_IWRITE);
    _close(fd);
    fd = _open(path.c_str(), _O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_chsize(fd, 10), -1);
    EXPECT_EQ(_filelength(fd), 0);
    _close(fd);
    // Creating exclusively fails when the file exists.
    EXPECT_EQ(_open(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE), -1);
}

TEST_F(CrtFile, AppendTruncateAndText)
{
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TEXT, _S_IREAD | _S_IWRITE);
    _write(fd, "line\n", 5);
    _close(fd);
    fd = _open(path.c_str(), _O_RDWR | _O_APPEND);
    _lseek(fd, 0, FILE_ORIGIN_SET);
    _write(fd, "more\n", 5);
    EXPECT_EQ(Contents(fd), "line\nmore\n");  // no translation in text mode
    _close(fd);
    fd = _open(path.c_str(), _O_RDWR | _O_TRUNC);
    EXPECT_EQ(_filelength(fd), 0);
    _close(fd);
}

TEST_F(CrtFile, CreatedFilesGetTheNormalPermissions)
{
    const mode_t old = umask(022);
    int fd = _open(path.c_str(), _O_RDWR | _O_CREAT, _S_IREAD | _S_IWRITE);
    _close(fd);
    const std::string readOnly = (folder / "ro.bin").string();
    fd = _open(readOnly.c_str(), _O_WRONLY | _O_CREAT, _S_IREAD);
    _close(fd);
    umask(old);
    struct stat info { };
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(readOnly.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u);
}

}  // namespace
