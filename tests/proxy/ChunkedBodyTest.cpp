// Where a chunked body ends, as a table of bodies: each is fed whole, byte by
// byte, and split at every position, and must end at the same byte with the
// same state every time.
#include <gtest/gtest.h>

#include <string>

#include "proxy/ChunkedBody.h"
#include "proxy/HeaderLines.h"

namespace {

struct ChunkCase {
    const char* name;
    std::string bytes;
    int state;
    // Bytes that belong to the body (Complete), or that came before the
    // malformed byte (Malformed); all of them while Running.
    std::size_t taken;
};

// Feeds bytes in pieces of `step` bytes (0: all at once, split at `split`).
std::size_t Feed(ChunkedBody& body, const std::string& bytes, std::size_t step, std::size_t split)
{
    body.Reset();
    std::size_t at = 0;
    std::size_t taken = 0;
    while (at < bytes.size() && body.state == ChunkedBody::Running) {
        const std::size_t piece = step != 0 ? step : (at < split ? split - at : bytes.size() - at);
        const std::size_t length = piece < bytes.size() - at ? piece : bytes.size() - at;
        const int count = body.Take(bytes.data() + at, static_cast<int>(length));
        EXPECT_LE(static_cast<std::size_t>(count), length);
        taken += static_cast<std::size_t>(count);
        if (static_cast<std::size_t>(count) < length) {
            EXPECT_NE(body.state, ChunkedBody::Running);
        }
        at += length;
    }
    // Once ended, nothing more is taken.
    if (body.state != ChunkedBody::Running) {
        EXPECT_EQ(body.Take("0\r\n\r\n", 5), 0);
    }
    return taken;
}

TEST(ChunkedBodyTest, EndsWhereTheLastChunkAndTrailersSay)
{
    const std::string end = "0\r\n\r\n";
    const std::string after = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ninjected";
    const ChunkCase cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", ChunkedBody::Complete, 15},
        {"a response after the end is not part of it", "5\r\nhello\r\n0\r\n\r\n" + after, ChunkedBody::Complete, 15},
        {"no chunk before the last", end, ChunkedBody::Complete, 5},
        {"upper and lower hex", "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", ChunkedBody::Complete, 35},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", ChunkedBody::Complete, 20},
        {"extensions pass", "5;name=value;q=\"a b\"\r\nhello\r\n0;last\r\n\r\n", ChunkedBody::Complete, 39},
        {"blanks before an extension", "5 \t;x\r\nhello\r\n0\r\n\r\n", ChunkedBody::Complete, 19},
        {"blanks after the size", "5  \r\nhello\r\n0\r\n\r\n", ChunkedBody::Complete, 17},
        {"trailers", "1\r\nx\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n" + after, ChunkedBody::Complete, 37},
        {"data holding CR LF and a last chunk", "7\r\n\r\n0\r\n\r\n\r\n0\r\n\r\n", ChunkedBody::Complete, 17},
        {"a body still running", "10\r\nhalf", ChunkedBody::Running, 8},
        {"running inside the trailers", "0\r\nX: y\r\n", ChunkedBody::Running, 9},
        {"no digits", "\r\nhello\r\n0\r\n\r\n", ChunkedBody::Malformed, 0},
        {"not hex", "5g\r\nhello\r\n", ChunkedBody::Malformed, 1},
        {"a sign", "+5\r\nhello\r\n", ChunkedBody::Malformed, 0},
        {"0x prefix", "0x5\r\nhello\r\n", ChunkedBody::Malformed, 1},
        {"a bare LF after the size", "5\nhello\r\n0\r\n\r\n", ChunkedBody::Malformed, 1},
        {"a bare CR after the size", "5\rhello\r\n", ChunkedBody::Malformed, 2},
        {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", ChunkedBody::Malformed, 6},
        {"data without CR LF after it", "5\r\nhello0\r\n\r\n", ChunkedBody::Malformed, 8},
        {"a bare LF after the data", "5\r\nhello\n0\r\n\r\n", ChunkedBody::Malformed, 8},
        {"a NUL in an extension", std::string("5;a\0b\r\nhello\r\n0\r\n\r\n", 19), ChunkedBody::Malformed, 3},
        {"a bare LF in an extension", "5;a\nb\r\nhello\r\n", ChunkedBody::Malformed, 3},
        {"a control character in a trailer", "0\r\nX: \x01\r\n\r\n", ChunkedBody::Malformed, 6},
        {"a bare LF ending a trailer", "0\r\nX: y\n\r\n", ChunkedBody::Malformed, 7},
        {"no LF after the last CR", "0\r\n\rX", ChunkedBody::Malformed, 4},
        {"a size over 2^60", "1000000000000001\r\n", ChunkedBody::Malformed, 15},
        {"a size of 2^64", "10000000000000000\r\n", ChunkedBody::Malformed, 16},
        {"a size line over the line limit", "5;" + std::string(MaxLineLength + 10, 'e') + "\r\nhello\r\n",
         ChunkedBody::Malformed, MaxLineLength + 2},
    };
    ChunkedBody body;
    for (const ChunkCase& c : cases) {
        EXPECT_EQ(Feed(body, c.bytes, 0, c.bytes.size()), c.taken) << c.name;
        EXPECT_EQ(body.state, c.state) << c.name;
        EXPECT_EQ(Feed(body, c.bytes, 1, 0), c.taken) << c.name << " (byte by byte)";
        EXPECT_EQ(body.state, c.state) << c.name << " (byte by byte)";
        if (c.bytes.size() < 200) {
            for (std::size_t split = 1; split < c.bytes.size(); ++split) {
                EXPECT_EQ(Feed(body, c.bytes, 0, split), c.taken) << c.name << " split at " << split;
                EXPECT_EQ(body.state, c.state) << c.name << " split at " << split;
            }
        }
    }
}

TEST(ChunkedBodyTest, TheTrailerSectionIsBoundedLikeAHead)
{
    std::string trailers = "0\r\n";
    while (trailers.size() <= static_cast<std::size_t>(MaxHeadLength) + 3) {
        trailers += "X-Trailer: " + std::string(1000, 't') + "\r\n";
    }
    ChunkedBody body;
    const std::size_t taken = Feed(body, trailers + "\r\n", 0, trailers.size());
    EXPECT_EQ(body.state, ChunkedBody::Malformed);
    EXPECT_LE(taken, static_cast<std::size_t>(MaxHeadLength) + 3);
}

TEST(ChunkedBodyTest, ALargeChunkPassesInPieces)
{
    const std::string data(3 * 100000 + 7, 'd');
    const std::string bytes = "493e7\r\n" + data + "\r\n0\r\n\r\n";
    ChunkedBody body;
    EXPECT_EQ(Feed(body, bytes, 102400, 0), bytes.size());
    EXPECT_EQ(body.state, ChunkedBody::Complete);
}

}  // namespace
