#include "proxy/HeaderLines.h"

#include <array>
#include <cstring>
#include <memory>

#include "foundation/MemoryStream.h"
#include "net/TcpSocket.h"
#include "platform/Win32.h"

namespace {

constexpr int LineBufferStep = 1024;

// Class numbers 3 to 11 in the order the names are compared.
constexpr const char* HeaderNames[] = {
    "host",       "user-agent", "proxy-authorization", "proxy-connection", "referer", "content-length",
    "connection", "from",       "transfer-encoding",
};

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The name before the colon, lower-cased by ASCII rules, equals `name` exactly.
int NameEquals(const char* text, int length, const char* name)
{
    for (int i = 0; i < length; ++i) {
        if (name[i] == '\0' || LowerAscii(text[i]) != name[i]) {
            return 0;
        }
    }
    return name[length] == '\0' ? 1 : 0;
}

}  // namespace

HeadTimer::HeadTimer(win32::DWORD pauseMs, win32::DWORD totalMs) : pause(pauseMs), total(totalMs)
{
}

void HeadTimer::Start()
{
    start = win32::GetTickCount();
    available = 0;
}

int HeadTimer::WaitForMore(TcpSocket& socket)
{
    const win32::DWORD elapsed = win32::GetTickCount() - start;
    if (elapsed >= total) {
        return 0;
    }
    const win32::DWORD left = total - elapsed;
    const int ready = socket.WaitReadable(left < pause ? left : pause);
    if (ready == 2) {
        return 0;
    }
    if (ready == 1) {
        char arrived[LineBufferStep];
        const int count = socket.Recv(arrived, sizeof arrived, win32::MSG_PEEK);
        available = count > 1 ? count - 1 : 0;
    }
    return 1;
}

int HeadTimer::Readable(TcpSocket& socket)
{
    char arrived[LineBufferStep];
    const int count = win32::recv(socket.Handle(), arrived, sizeof arrived, win32::MSG_PEEK);
    available = count > 0 ? count : 0;
    return count;
}

bool IsTokenChar(char c)
{
    // Every header name passes here byte by byte.
    static constexpr auto Tokens = [] {
        std::array<bool, 256> table{};
        for (int b = 0; b < 256; ++b) {
            table[b] = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
        }
        for (const char* t = "!#$%&'*+-.^_`|~"; *t != '\0'; ++t) {
            table[static_cast<unsigned char>(*t)] = true;
        }
        return table;
    }();
    return Tokens[static_cast<unsigned char>(c)];
}

int ReadLine(TcpSocket& socket, TextString& line, HeadTimer* timer, int refuseControls)
{
    // The first kilobyte lives on the stack; longer lines move to the heap
    // and grow a kilobyte at a time, up to the line limit.
    char first[LineBufferStep];
    std::unique_ptr<char[]> grown;
    char* bytes = first;
    int capacity = LineBufferStep;
    int length = 0;
    int received = 0;
    for (;;) {
        if (timer != nullptr && timer->WaitForByte(socket) == 0) {
            line.Clear();
            return LineTimedOut;
        }
        char c = 0;
        if (socket.Recv(&c, 1, 0) != 1) {
            line.Clear();
            return LineFailed;
        }
        if (c == '\n') {
            break;
        }
        // A CR of its own is allowed on top of the longest line.
        if (++received > MaxLineLength + 1) {
            line.Clear();
            return LineTooLong;
        }
        if (c == '\r') {
            continue;
        }
        if (refuseControls != 0 && !IsFieldByte(c)) {
            line.Clear();
            return LineControl;
        }
        if (length + 1 >= capacity) {
            std::unique_ptr<char[]> next(new char[capacity + LineBufferStep]);
            std::memcpy(next.get(), bytes, static_cast<std::size_t>(length));
            grown = std::move(next);
            bytes = grown.get();
            capacity += LineBufferStep;
        }
        bytes[length++] = c;
    }
    bytes[length] = '\0';
    line.Assign(bytes);
    return LineRead;
}

int ClassifyHeader(const TextString& line, int* colonPosition, TextString* value)
{
    const char* text = line.data;
    const char* colon = std::strchr(text, ':');
    const int position = colon != nullptr ? static_cast<int>(colon - text) + 1 : 0;
    if (colonPosition != nullptr) {
        *colonPosition = position;
    }
    if (position <= 1) {
        return HeaderNoColon;
    }
    if (value != nullptr) {
        value->Assign(colon + 1);
        value->Trim();
    }
    const int nameLength = position - 1;
    for (int i = 0; i < static_cast<int>(sizeof HeaderNames / sizeof HeaderNames[0]); ++i) {
        if (NameEquals(text, nameLength, HeaderNames[i]) != 0) {
            return HeaderHost + i;
        }
    }
    return HeaderOther;
}

int IsGetRequest(const TextString& token)
{
    return token.Equals("GET") != 0 ? MethodGet : MethodOther;
}

int FindAuthority(const char* target, int* start, int* end)
{
    const char* c = target;
    if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z'))) {
        return 0;
    }
    while ((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '+' || *c == '-' ||
           *c == '.') {
        ++c;
    }
    if (std::strncmp(c, "://", 3) != 0) {
        return 0;
    }
    c += 3;
    *start = static_cast<int>(c - target);
    while (*c != '\0' && *c != '/' && *c != '?' && *c != '#') {
        ++c;
    }
    *end = static_cast<int>(c - target);
    return 1;
}

void RewriteRequestLine(TextString& line, TextString& out, int* method)
{
    const char* text = line.data;
    const char* firstBlank = std::strchr(text, ' ');
    TextString first(text);
    first.Left(firstBlank != nullptr ? static_cast<int>(firstBlank - text) : first.Length());
    *method = IsGetRequest(first);
    const char* lastBlank = std::strrchr(text, ' ');
    int start = 0;
    int end = 0;
    if (firstBlank == nullptr || lastBlank == firstBlank) {
        out.Assign(line);
        return;
    }
    TextString target(firstBlank + 1);
    target.Left(static_cast<int>(lastBlank - firstBlank - 1));
    if (FindAuthority(target.data, &start, &end) == 0) {
        out.Assign(line);
        return;
    }
    const char* fragment = std::strchr(target.data + end, '#');
    if (fragment != nullptr) {
        target.Left(static_cast<int>(fragment - target.data));
    }
    out.Assign(first);
    out.Append(" ");
    if (target.data[end] == '\0') {
        out.Append(target.data);
    } else {
        if (target.data[end] == '?') {
            out.Append("/");
        }
        out.Append(target.data + end);
    }
    out.Append(lastBlank);
}

int ParseDigits(const char* text, std::size_t length, long long limit, long long* number)
{
    if (length == 0) {
        return 0;
    }
    long long value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        const int digit = text[i] - '0';
        // A limit below the digit would make the quotient round up to 0.
        if (digit > limit || value > (limit - digit) / 10) {
            return 0;
        }
        value = value * 10 + digit;
    }
    *number = value;
    return 1;
}

long long LeadingNumber(const char* text, long long limit)
{
    long long number = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        number = number * 10 + (*text - '0');
        if (number >= limit) {
            return limit;
        }
    }
    return number;
}

int WriteHeadLine(MemoryStream& head, const char* text)
{
    const int length = static_cast<int>(std::strlen(text));
    if (head.WritePosition() + length + 2 > MaxHeadLength) {
        return 0;
    }
    head.Write(text, length);
    head.Write("\r\n", 2);
    return 1;
}
