// TextString operations. Each change allocates the new exact buffer first
// and frees the old one last, which keeps self-referring calls safe.
#include "foundation/TextString.h"

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/ByteStream.h"
#include "foundation/PtrArray.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

TextString::TextString() : data(new char[1])
{
    data[0] = '\0';
}

TextString::TextString(const char* text) : TextString()
{
    Assign(text);
}

TextString::TextString(const TextString& other) : TextString()
{
    Assign(other);
}

TextString& TextString::operator=(const TextString& other)
{
    Assign(other);
    return *this;
}

TextString::~TextString()
{
    delete[] data;
}

void TextString::Replace(const char* text, int length)
{
    char* fresh = new char[static_cast<std::size_t>(length) + 1];
    if (length > 0) {
        std::memcpy(fresh, text, static_cast<std::size_t>(length));
    }
    fresh[length] = '\0';
    delete[] data;
    data = fresh;
}

void TextString::Clear()
{
    Replace("", 0);
}

void TextString::Allocate(int size)
{
    char* fresh = new char[size > 1 ? static_cast<std::size_t>(size) : 1];
    fresh[0] = '\0';
    delete[] data;
    data = fresh;
}

void TextString::Assign(const char* text)
{
    if (text == nullptr) {
        Clear();
        return;
    }
    Replace(text, static_cast<int>(std::strlen(text)));
}

void TextString::Assign(const TextString& other)
{
    if (other.data != data) {
        Assign(other.data);
    }
}

void TextString::Append(const char* text)
{
    if (text == nullptr) {
        return;
    }
    std::size_t oldLength = std::strlen(data);
    std::size_t addLength = std::strlen(text);
    char* fresh = new char[oldLength + addLength + 1];
    std::memcpy(fresh, data, oldLength);
    std::memcpy(fresh + oldLength, text, addLength);
    fresh[oldLength + addLength] = '\0';
    delete[] data;
    data = fresh;
}

void TextString::AppendChar(char c)
{
    const char text[2] = {c, '\0'};
    Append(text);
}

int TextString::Length() const
{
    return static_cast<int>(std::strlen(data));
}

int TextString::Equals(const char* text) const
{
    return text != nullptr && std::strcmp(data, text) == 0 ? 1 : 0;
}

int TextString::Find(int start, const char* needle) const
{
    if (needle == nullptr) {
        return 0;
    }
    if (start < 1) {
        start = 1;
    }
    if (start - 1 > Length()) {
        return 0;
    }
    const char* hit = std::strstr(data + start - 1, needle);
    return hit == nullptr ? 0 : static_cast<int>(hit - data) + 1;
}

void TextString::Left(int n)
{
    int length = Length();
    if (n < 0) {
        n = 0;
    }
    if (n > length) {
        n = length;
    }
    Replace(data, n);
}

void TextString::Right(int n)
{
    int length = Length();
    if (n < 0) {
        n = 0;
    }
    if (n > length) {
        n = length;
    }
    Replace(data + length - n, n);
}

void TextString::Trim()
{
    int length = Length();
    int first = 0;
    while (first < length && IsBlank(data[first])) {
        ++first;
    }
    if (first == length) {
        return;  // empty, or blanks and tabs only: left as it is
    }
    int last = length - 1;
    while (IsBlank(data[last])) {
        --last;
    }
    Replace(data + first, last - first + 1);
}

int TextString::Split(char separator, PtrArray& out, int trim)
{
    int length = Length();
    int i = 0;
    while (i < length) {
        int end = i;
        while (end < length && data[end] != separator) {
            ++end;
        }
        auto token = std::make_unique<TextString>();
        token->Replace(data + i, end - i);
        if (trim != 0) {
            token->Trim();
        }
        out.Add(token.release());
        i = end + 1;
    }
    return out.count;
}

int TextString::TypeTag() const
{
    return 0;
}

int TextString::WriteTo(ByteWriter& writer)
{
    int n = Length() + 1;
    writer.WriteInt32(n);
    return writer.Write(data, n) == n ? 1 : 0;
}

// The text arrives in chunks of at most 256 bytes, each allocated only when
// its bytes are due, so an announced length costs nothing until it arrives.
// The string is replaced only after the whole text was read and checked.
int TextString::ReadFrom(ByteReader& reader)
{
    constexpr int chunkSize = 256;
    int n = -1;
    reader.ReadInt32(n);
    if (n < 1) {
        return 0;  // unreadable or negative; 0 cannot hold the NUL either
    }
    struct Chunk {
        char bytes[chunkSize + 1];
    };
    std::vector<std::unique_ptr<Chunk>> chunks;
    int total = 0;
    while (total < n) {
        int want = n - total < chunkSize ? n - total : chunkSize;
        auto chunk = std::make_unique<Chunk>();
        chunk->bytes[chunkSize] = '\0';
        int got = reader.Read(chunk->bytes, want);
        if (got != want) {
            return 0;
        }
        chunk->bytes[want] = '\0';
        int textLength = static_cast<int>(std::strlen(chunk->bytes));
        bool completes = total + want == n;
        if (textLength != want && !(completes && textLength == want - 1)) {
            return 0;  // a NUL inside the text
        }
        chunks.push_back(std::move(chunk));
        total += want;
    }
    char* fresh = new char[static_cast<std::size_t>(n)];
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        int offset = static_cast<int>(i) * chunkSize;
        int size = n - offset < chunkSize ? n - offset : chunkSize;
        std::memcpy(fresh + offset, chunks[i]->bytes, static_cast<std::size_t>(size));
    }
    fresh[n - 1] = '\0';
    delete[] data;
    data = fresh;
    return 1;
}
