// TextString: the heap string of the system. `data` always points to an
// exactly sized, NUL-terminated buffer (an empty text is one NUL byte); the
// length is not stored but counted. Every change builds a new buffer before
// the old one is freed, so a text may be given a piece of its own buffer.
#pragma once

#include "foundation/Serializable.h"

class PtrArray;

class TextString : public Serializable {
public:
    char* data;

    TextString();
    explicit TextString(const char* text);
    TextString(const TextString& other);
    TextString& operator=(const TextString& other);
    ~TextString() override;

    void Clear();
    // An empty text in a buffer of size bytes (at least 1) for the caller to fill.
    void Allocate(int size);
    void Assign(const char* text);
    void Assign(const TextString& other);
    void Append(const char* text);
    void AppendChar(char c);
    int Length() const;
    int Equals(const char* text) const;
    // 1-based position of needle at or after the 1-based start; 0 if none.
    int Find(int start, const char* needle) const;
    // Keep the first / last n characters (n is limited to 0 .. Length()).
    void Left(int n);
    void Right(int n);
    // Strip blanks and tabs at both ends, unless the text is nothing else.
    void Trim();
    // One new heap TextString per token appended to out (which owns them);
    // returns out's count.
    int Split(char separator, PtrArray& out, int trim);

    // Serialised as N = length + 1 (network order) and the text with its NUL.
    int TypeTag() const override;
    int WriteTo(ByteWriter& writer) override;
    int ReadFrom(ByteReader& reader) override;

private:
    void Replace(const char* text, int length);
};
