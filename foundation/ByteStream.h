// Byte streams. A stream has a length and two sides, each with its own
// position: the write side (OutputStream = StreamPosition + ByteWriter) and
// the read side (InputStream = StreamPosition + ByteReader). ByteStream
// joins both, keeps the length and leaves the storage to MemoryStream and
// FileStream, whose primitives (RawWrite, RawRead, Grow, ...) are virtual.
//
// On a ByteStream the write side comes first: Seek, Advance and position
// are reached as OutputStream::Seek(p) or InputStream::Seek(p) (or through
// SeekWrite/SeekRead and WritePosition/ReadPosition below).
//
// Serialised forms: a 32-bit integer is 4 bytes, most significant first; a
// block (a stream's WriteTo) is its length as such an integer followed by
// its content; a text (TextString::WriteTo) is length + 1 followed by the
// text and its NUL.
//
// Streams take no locks; a stream belongs to one thread at a time.
#pragma once

#include "foundation/Serializable.h"

class StreamPosition {
public:
    int position = 0;

    virtual int Validate(int p) = 0;
    // Move by n when the new position is valid; returns the position.
    virtual int Advance(int n);
    // Move to p when valid; returns the position (compare it with p).
    virtual int Seek(int p);
    virtual int Reset();

protected:
    ~StreamPosition() = default;
};

class ByteWriter {
public:
    virtual int Write(const void* bytes, int count) = 0;
    virtual int Reset();
    // v as 4 bytes in network order; the count written is not checked.
    ByteWriter& WriteInt32(int v);

protected:
    ~ByteWriter() = default;
};

class ByteReader {
public:
    virtual int Read(void* bytes, int count) = 0;
    virtual int Reset();
    // Reads 4 bytes into v; converts them from network order when all 4
    // came, otherwise v keeps what the read left there (preset it).
    ByteReader& ReadInt32(int& v);

protected:
    ~ByteReader() = default;
};

class OutputStream : public StreamPosition, public ByteWriter {
public:
    int Reset() override;

protected:
    ~OutputStream() = default;
};

class InputStream : public StreamPosition, public ByteReader {
public:
    int Reset() override;

protected:
    ~InputStream() = default;
};

class ByteStream : public OutputStream, public InputStream, public Serializable {
public:
    int length = 0;

    ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    ~ByteStream() override = default;

    // Both sides: 1 when 0 <= p <= Length().
    int Validate(int p) override;
    // Length 0, both positions 0; returns 0.
    int Reset() override;
    virtual int RawWrite(const void* bytes, int count) = 0;
    virtual int RawRead(void* bytes, int count) = 0;
    virtual int Clear() = 0;
    virtual int Grow(int n) = 0;
    virtual int Shrink(int n) = 0;
    virtual int WriteAt(const void* bytes, int count, int p);
    virtual int ReadAt(void* bytes, int count, int p);
    virtual int Resize(int n) = 0;
    virtual int SetLength(int n);
    virtual int Length();
    virtual int Scramble(unsigned seed);
    virtual void Fill(unsigned char byte);

    // The write side: grows the stream to cover the bytes, then RawWrite.
    int Write(const void* bytes, int count) override;
    // The read side: 0 at or past the end, else RawRead.
    int Read(void* bytes, int count) override;

    int SeekWrite(int p) { return OutputStream::Seek(p); }
    int SeekRead(int p) { return InputStream::Seek(p); }
    int WritePosition() const { return OutputStream::position; }
    int ReadPosition() const { return InputStream::position; }

    // 65 for every byte stream.
    int TypeTag() const override;
    // Reads a block: its content arrives in chunks of at most 1024 bytes,
    // each allocated just before its bytes are read, and replaces the
    // stream's content only when all of it came.
    int ReadFrom(ByteReader& reader) override;
};
