// Byte streams and serialisation: memory-stream growth, positions, the raw
// primitives, the integer codec, blocks and texts (their exact bytes and
// their bad forms), chunked reading of announced lengths, scrambling, and a
// file stream over real files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/FileStream.h"
#include "foundation/MemoryStream.h"
#include "foundation/TextString.h"
#include "platform/Win32.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Content(const MemoryStream& stream)
{
    if (stream.buffer == nullptr) {
        return {};
    }
    return Bytes(stream.buffer, stream.buffer + stream.length);
}

// A reader over fixed bytes that records every count it was asked for.
class ScriptedReader final : public ByteReader {
public:
    explicit ScriptedReader(Bytes source) : bytes(std::move(source)) { }

    int Read(void* out, int count) override
    {
        asked.push_back(count);
        int left = static_cast<int>(bytes.size() - at);
        int k = count < left ? count : left;
        if (k > 0) {
            std::memcpy(out, bytes.data() + at, static_cast<std::size_t>(k));
            at += static_cast<std::size_t>(k);
        }
        return k;
    }

    Bytes bytes;
    std::size_t at = 0;
    std::vector<int> asked;
};

Bytes Prefixed(unsigned count, const std::string& body)
{
    Bytes out;
    out.reserve(4 + body.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<unsigned char>(count >> shift));
    }
    for (char c : body) {
        out.push_back(static_cast<unsigned char>(c));
    }
    return out;
}

TEST(MemoryStream, LineBufferStartsAtItsSize)
{
    MemoryStream stream(1024, 1024);
    EXPECT_EQ(stream.Length(), 1024);
    EXPECT_EQ(stream.capacity, 1024);
    EXPECT_EQ(stream.SeekWrite(0), 0);
    EXPECT_EQ(stream.Write("0123456789", 10), 10);
    EXPECT_EQ(stream.length, 1024);
    EXPECT_EQ(stream.WritePosition(), 10);
    EXPECT_EQ(std::memcmp(stream.buffer, "0123456789", 10), 0);
}

TEST(MemoryStream, WritingPastTheEndGrowsByWholeSteps)
{
    MemoryStream stream(1024, 1024);
    ASSERT_EQ(stream.SeekWrite(1022), 1022);
    EXPECT_EQ(stream.Write("abcde", 5), 5);
    EXPECT_EQ(stream.length, 1027);
    EXPECT_EQ(stream.capacity, 2048);
    EXPECT_EQ(stream.buffer[1027], 0);
    EXPECT_EQ(std::memcmp(stream.buffer + 1022, "abcde", 5), 0);

    MemoryStream small;
    EXPECT_EQ(small.growthStep, 64);
    EXPECT_EQ(small.SetLength(257), 257);
    EXPECT_EQ(small.capacity, 320);
    EXPECT_EQ(small.SetLength(320), 320);
    EXPECT_EQ(small.capacity, 320);  // a multiple stays unchanged
}

TEST(MemoryStream, ByteWiseWritesReallocateOnlyPerStep)
{
    MemoryStream stream(0, 1024);
    int reallocations = 0;
    const unsigned char* last = stream.buffer;
    for (int i = 0; i < 5000; ++i) {
        unsigned char c = static_cast<unsigned char>(i);
        ASSERT_EQ(stream.Write(&c, 1), 1);
        if (stream.buffer != last) {
            ++reallocations;
            last = stream.buffer;
        }
    }
    EXPECT_EQ(reallocations, 5);
    EXPECT_EQ(stream.capacity, 5120);
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(stream.buffer[i], static_cast<unsigned char>(i));
    }
}

TEST(MemoryStream, PositionsStayInsideTheLength)
{
    MemoryStream stream(1024, 1024);
    stream.SeekWrite(100);
    EXPECT_EQ(stream.SeekWrite(1025), 100);
    EXPECT_EQ(stream.SeekWrite(-1), 100);
    EXPECT_EQ(stream.SeekWrite(1024), 1024);
    EXPECT_EQ(stream.OutputStream::Advance(1), 1024);
    EXPECT_EQ(stream.SeekRead(1024), 1024);
    EXPECT_EQ(stream.InputStream::Advance(-1024), 0);
    EXPECT_EQ(stream.InputStream::Advance(0x7FFFFFFF), 0);
    EXPECT_EQ(stream.WritePosition(), 1024);  // the sides are independent
}

TEST(MemoryStream, ReadStopsAtTheLength)
{
    MemoryStream stream;
    stream.Write("abc", 3);
    unsigned char out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(stream.SeekRead(3), 3);
    EXPECT_EQ(stream.Read(out, 1), 0);
    EXPECT_EQ(out[0], 9);

    // Asking for more than is left gives what is left, never bytes past it.
    stream.SeekRead(1);
    EXPECT_EQ(stream.Read(out, 8), 2);
    EXPECT_EQ(std::memcmp(out, "bc", 2), 0);
    EXPECT_EQ(out[2], 9);
    EXPECT_EQ(stream.ReadPosition(), 3);
    EXPECT_EQ(stream.RawRead(out, -5), 0);
}

TEST(MemoryStream, SizeChanges)
{
    MemoryStream stream(10, 16);
    const unsigned char* block = stream.buffer;
    EXPECT_EQ(stream.SetLength(10), 10);  // the same length shrinks: no reallocation
    EXPECT_EQ(stream.buffer, block);
    EXPECT_EQ(stream.SetLength(4), 4);
    EXPECT_EQ(stream.buffer, block);
    EXPECT_EQ(stream.capacity, 16);
    EXPECT_EQ(stream.buffer[4], 0);
    EXPECT_EQ(stream.SetLength(-1), 4);  // no NUL before the block

    // A position left beyond the length: the next write grows the stream first.
    MemoryStream gap;
    gap.Write("abcdef", 6);
    gap.SetLength(2);
    EXPECT_EQ(gap.WritePosition(), 6);
    EXPECT_EQ(gap.Write("XY", 2), 2);
    EXPECT_EQ(gap.length, 8);
    EXPECT_EQ(std::memcmp(gap.buffer + 6, "XY", 2), 0);

    EXPECT_EQ(gap.Resize(3), 3);
    EXPECT_EQ(gap.capacity, 3);
    EXPECT_EQ(gap.buffer[3], 0);
    EXPECT_EQ(std::memcmp(gap.buffer, "ab", 2), 0);

    EXPECT_EQ(gap.Reset(), 0);
    EXPECT_EQ(gap.buffer, nullptr);
    EXPECT_EQ(gap.capacity, 0);
    EXPECT_EQ(gap.length, 0);
    EXPECT_EQ(gap.WritePosition(), 0);
    EXPECT_EQ(gap.ReadPosition(), 0);
}

TEST(MemoryStream, OwnBytesSurviveGrowth)
{
    MemoryStream stream(0, 4);
    stream.Write("abcd", 4);
    EXPECT_EQ(stream.Write(stream.buffer, stream.length), 4);  // the growth moves the buffer
    EXPECT_EQ(Content(stream), (Bytes{'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'}));
    EXPECT_EQ(stream.WriteTo(stream), 1);
    EXPECT_EQ(stream.length, 20);
    EXPECT_EQ(std::memcmp(stream.buffer + 8,
                          "\0\0\0\x08"
                          "abcdabcd",
                          12),
              0);
}

TEST(MemoryStream, WriteAtAndReadAt)
{
    MemoryStream stream;
    stream.Write("hello world", 11);
    EXPECT_EQ(stream.WriteAt("W", 1, 6), 1);
    EXPECT_EQ(stream.WriteAt("x", 1, 12), 0);  // beyond the length: refused
    char out[5] = {};
    EXPECT_EQ(stream.ReadAt(out, 5, 6), 5);
    EXPECT_EQ(std::string(out, 5), "World");
    EXPECT_EQ(stream.ReadAt(out, 1, 20), 0);
}

TEST(MemoryStream, FillAndScramble)
{
    MemoryStream stream;
    std::string text(1300, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    stream.Write(text.data(), static_cast<int>(text.size()));
    stream.SeekRead(7);
    Bytes original = Content(stream);
    EXPECT_EQ(stream.Scramble(77), 1);
    EXPECT_NE(Content(stream), original);
    EXPECT_EQ(stream.WritePosition(), 1300);
    EXPECT_EQ(stream.ReadPosition(), 7);
    EXPECT_EQ(stream.Scramble(77), 1);
    EXPECT_EQ(Content(stream), original);

    stream.Fill('z');
    EXPECT_EQ(Content(stream), Bytes(1300, 'z'));
}

TEST(Codec, Int32InNetworkOrder)
{
    MemoryStream stream;
    stream.WriteInt32(1).WriteInt32(-2);
    EXPECT_EQ(Content(stream), (Bytes{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE}));

    ScriptedReader reader(Bytes{0, 0, 1, 0, 0x80, 0, 0, 0});
    int a = -1;
    int b = -1;
    reader.ReadInt32(a).ReadInt32(b);
    EXPECT_EQ(a, 256);
    EXPECT_EQ(b, static_cast<int>(0x80000000u));

    int atEnd = -1;
    stream.SeekRead(8);
    stream.ReadInt32(atEnd);
    EXPECT_EQ(atEnd, -1);
}

TEST(Block, WriteToAndReadFrom)
{
    MemoryStream source;
    source.Write("abc", 3);
    MemoryStream sink;
    EXPECT_EQ(source.WriteTo(sink), 1);
    EXPECT_EQ(Content(sink), (Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
    EXPECT_EQ(source.TypeTag(), 65);

    MemoryStream copy;
    copy.Write("old content", 11);
    EXPECT_EQ(copy.ReadFrom(sink), 1);
    EXPECT_EQ(Content(copy), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(copy.WritePosition(), 3);

    MemoryStream empty;
    MemoryStream emptySink;
    EXPECT_EQ(empty.WriteTo(emptySink), 1);
    EXPECT_EQ(Content(emptySink), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(copy.ReadFrom(emptySink), 1);
    EXPECT_EQ(copy.length, 0);
}

TEST(Block, ReadFromTakesChunksOf1024)
{
    std::string body(2048, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>(i * 31);
    }
    ScriptedReader reader(Prefixed(0x800, body));
    MemoryStream stream;
    EXPECT_EQ(stream.ReadFrom(reader), 1);
    EXPECT_EQ(reader.asked, (std::vector<int>{4, 1024, 1024}));
    EXPECT_EQ(Content(stream), Bytes(body.begin(), body.end()));

    ScriptedReader odd(Prefixed(1500, std::string(1500, 'q')));
    EXPECT_EQ(stream.ReadFrom(odd), 1);
    EXPECT_EQ(odd.asked, (std::vector<int>{4, 1024, 476}));
    EXPECT_EQ(stream.length, 1500);
}

TEST(Block, BadInputLeavesTheStreamAsItWas)
{
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"negative length", Prefixed(0xFFFFFFFF, "")},
        {"length cut short", Bytes{0, 0}},
        {"nothing", Bytes{}},
        {"content cut short", Prefixed(10, "abc")},
        {"second chunk cut short", Prefixed(2000, std::string(1500, 'x'))},
    };
    for (const Case& c : cases) {
        MemoryStream stream;
        stream.Write("keep", 4);
        ScriptedReader reader(c.input);
        EXPECT_EQ(stream.ReadFrom(reader), 0) << c.name;
        EXPECT_EQ(Content(stream), (Bytes{'k', 'e', 'e', 'p'})) << c.name;
    }
}

TEST(Block, HugeAnnouncedLengthAllocatesOnlyWhatArrives)
{
    ScriptedReader reader(Prefixed(0x7FFFFFFF, std::string(3000, 'x')));
    MemoryStream stream;
    EXPECT_EQ(stream.ReadFrom(reader), 0);
    EXPECT_EQ(reader.asked, (std::vector<int>{4, 1024, 1024, 1024}));
    EXPECT_EQ(stream.length, 0);
    EXPECT_EQ(stream.buffer, nullptr);
}

TEST(Text, WriteToGivesCountTextAndNul)
{
    TextString text("abc");
    MemoryStream sink;
    EXPECT_EQ(text.WriteTo(sink), 1);
    EXPECT_EQ(Content(sink), (Bytes{0x00, 0x00, 0x00, 0x04, 0x61, 0x62, 0x63, 0x00}));
    EXPECT_EQ(text.TypeTag(), 0);

    TextString back;
    EXPECT_EQ(back.ReadFrom(sink), 1);
    EXPECT_STREQ(back.data, "abc");

    TextString empty;
    MemoryStream emptySink;
    EXPECT_EQ(empty.WriteTo(emptySink), 1);
    EXPECT_EQ(Content(emptySink), (Bytes{0, 0, 0, 1, 0}));
    back.Assign("x");
    EXPECT_EQ(back.ReadFrom(emptySink), 1);
    EXPECT_STREQ(back.data, "");
}

TEST(Text, LongTextRoundTripsAcrossChunks)
{
    for (int length : {255, 256, 257, 600, 1024}) {
        std::string body(static_cast<std::size_t>(length), '\0');
        for (int i = 0; i < length; ++i) {
            body[static_cast<std::size_t>(i)] = static_cast<char>('A' + i % 50);
        }
        TextString text(body.c_str());
        MemoryStream stream;
        ASSERT_EQ(text.WriteTo(stream), 1);
        TextString back;
        EXPECT_EQ(back.ReadFrom(stream), 1) << length;
        EXPECT_EQ(std::string(back.data), body) << length;
    }
}

TEST(Text, BadInputFailsAndLeavesTheText)
{
    std::string withNulInSecondChunk(299, 'y');
    withNulInSecondChunk[270] = '\0';
    withNulInSecondChunk.push_back('\0');
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"count one too big", Prefixed(5, std::string("abc\0", 4))},
        {"negative count", Prefixed(0xFFFFFFFF, std::string("abc\0", 4))},
        {"count cut short", Bytes{0, 0, 0}},
        {"nothing", Bytes{}},
        {"count 0", Prefixed(0, "")},
        {"NUL inside", Prefixed(4, std::string("a\0c\0", 4))},
        {"NUL inside a later chunk", Prefixed(300, withNulInSecondChunk)},
        {"huge count, little data", Prefixed(0x7FFFFFFF, "abc")},
    };
    for (const Case& c : cases) {
        TextString text("unchanged");
        char* before = text.data;
        ScriptedReader reader(c.input);
        EXPECT_EQ(text.ReadFrom(reader), 0) << c.name;
        EXPECT_EQ(text.data, before) << c.name;
        EXPECT_STREQ(text.data, "unchanged") << c.name;
        for (int asked : reader.asked) {
            EXPECT_LE(asked, 256) << c.name;
        }
    }
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zorvan-foundation-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        for (const std::string& file : files) {
            unlink(file.c_str());
        }
        rmdir(dir.c_str());
    }
    std::string Path(const char* name)
    {
        files.push_back(dir + "/" + name);
        return files.back();
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void Put(const std::string& path, const std::string& content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }

    std::string dir;
    std::vector<std::string> files;
};

constexpr int readWrite = win32::_O_RDWR | win32::_O_BINARY;
constexpr int permission = win32::_S_IREAD | win32::_S_IWRITE;

using FileStreamTest = TempDir;

TEST_F(FileStreamTest, OpenOrCreateMakesAnEmptyFile)
{
    std::string path = Path("new.log");
    FileStream stream;
    EXPECT_EQ(stream.descriptor, -1);
    EXPECT_EQ(stream.Open(path.c_str(), readWrite, permission), -1);
    int descriptor = stream.OpenOrCreate(path.c_str(), readWrite, permission);
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(stream.descriptor, descriptor);
    EXPECT_EQ(stream.Length(), 0);
    EXPECT_EQ(stream.Close(), 0);
    EXPECT_EQ(stream.descriptor, -1);
    EXPECT_EQ(stream.Close(), 0);
    EXPECT_EQ(Read(path), "");
}

TEST_F(FileStreamTest, WritesFromPositionZeroWithoutTruncating)
{
    // The log saver's pattern: an existing longer file keeps its tail.
    std::string path = Path("log.txt");
    Put(path, "0123456789");
    FileStream stream;
    ASSERT_GE(stream.OpenOrCreate(path.c_str(), readWrite, permission), 0);
    EXPECT_EQ(stream.length, 10);
    EXPECT_EQ(stream.Write("abc\r\n", 5), 5);
    EXPECT_EQ(stream.WritePosition(), 5);
    stream.Close();
    EXPECT_EQ(Read(path), "abc\r\n56789");
}

TEST_F(FileStreamTest, WriteGrowsTheFileAndReadReadsIt)
{
    std::string path = Path("data.bin");
    FileStream stream;
    ASSERT_GE(stream.OpenOrCreate(path.c_str(), readWrite, permission), 0);
    EXPECT_EQ(stream.Write("hello", 5), 5);
    EXPECT_EQ(stream.WriteAt("!", 1, 5), 1);
    EXPECT_EQ(stream.Length(), 6);
    char out[6] = {};
    EXPECT_EQ(stream.ReadAt(out, 6, 0), 6);
    EXPECT_EQ(std::string(out, 6), "hello!");
    EXPECT_EQ(stream.Read(out, 1), 0);  // at the end
    stream.SeekWrite(2);
    stream.Fill('z');
    EXPECT_EQ(stream.WritePosition(), 2);
    EXPECT_EQ(Read(path), "zzzzzz");

    EXPECT_EQ(stream.Grow(9), 0);
    EXPECT_EQ(stream.length, 9);
    EXPECT_EQ(stream.Shrink(2), 0);
    EXPECT_EQ(stream.lastResizeResult, 0);
    EXPECT_EQ(stream.Length(), 2);
    EXPECT_EQ(stream.Clear(), 0);
    EXPECT_EQ(stream.length, 0);
    EXPECT_EQ(stream.WritePosition(), 2);  // Clear leaves the positions
    stream.Close();
    EXPECT_EQ(Read(path), "");
}

TEST_F(FileStreamTest, ClosedStreamFailsWithoutMoving)
{
    FileStream stream;
    EXPECT_EQ(stream.RawWrite("x", 1), -1);
    EXPECT_EQ(stream.RawRead(nullptr, 1), -1);
    EXPECT_EQ(stream.Clear(), -1);
    EXPECT_EQ(stream.lastResizeResult, -1);
    EXPECT_EQ(stream.RefreshLength(), 0);

    std::string path = Path("closed.bin");
    Put(path, "abcdef");
    ASSERT_GE(stream.Open(path.c_str(), readWrite, permission), 0);
    stream.SeekWrite(3);
    stream.SeekRead(2);
    stream.Close();
    EXPECT_EQ(stream.Write("x", 1), -1);
    EXPECT_EQ(stream.WritePosition(), 3);
    char c = 0;
    EXPECT_EQ(stream.Read(&c, 1), -1);
    EXPECT_EQ(stream.ReadPosition(), 2);

    // A failed open keeps the old length.
    std::string missing = dir + "/no/such/file";
    EXPECT_EQ(stream.OpenOrCreate(missing.c_str(), readWrite, permission), -1);
    EXPECT_EQ(stream.length, 6);
    EXPECT_EQ(Read(path), "abcdef");
}

TEST_F(FileStreamTest, BlockAndScrambleMatchTheMemoryStream)
{
    std::string content(1300, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7 + 3);
    }
    std::string path = Path("block.bin");
    Put(path, content);
    FileStream file;
    ASSERT_GE(file.Open(path.c_str(), readWrite, permission), 0);
    file.SeekWrite(100);
    MemoryStream sink;
    EXPECT_EQ(file.WriteTo(sink), 1);
    EXPECT_EQ(file.WritePosition(), 100);
    Bytes expected = Prefixed(1300, content);
    EXPECT_EQ(Content(sink), expected);

    MemoryStream memory;
    memory.Write(content.data(), static_cast<int>(content.size()));
    EXPECT_EQ(memory.Scramble(2024), 1);
    EXPECT_EQ(file.Scramble(2024), 1);
    EXPECT_EQ(file.WritePosition(), 1300);
    file.Close();
    std::string scrambled = Read(path);
    EXPECT_EQ(Bytes(scrambled.begin(), scrambled.end()), Content(memory));

    // A block read into a file stream lands at its write position after Clear.
    FileStream target;
    std::string targetPath = Path("target.bin");
    ASSERT_GE(target.OpenOrCreate(targetPath.c_str(), readWrite, permission), 0);
    EXPECT_EQ(target.ReadFrom(sink), 1);
    target.Close();
    EXPECT_EQ(Read(targetPath), content);
}

}  // namespace
