// Reading and sorting HTTP head lines, shared by the request side (the
// session) and the response side (the relay).
//
// Lines are read one byte per receive, so nothing after the blank line that
// ends a head is taken from the connection (a request body stays in the
// socket for forwarding). Heads come from outside: a line longer than
// MaxLineLength or a head longer than MaxHeadLength is refused.
#pragma once

#include <cstddef>

#include "foundation/TextString.h"
#include "platform/Types.h"

class MemoryStream;
class TcpSocket;

inline constexpr int MaxLineLength = 64 * 1024;
inline constexpr int MaxHeadLength = 1024 * 1024;

// Header classes (flag indices of the request rewriter).
enum HeaderClass {
    HeaderNoColon = 1,
    HeaderOther = 2,
    HeaderHost = 3,
    HeaderUserAgent = 4,
    HeaderProxyAuthorization = 5,
    HeaderProxyConnection = 6,
    HeaderReferer = 7,
    HeaderContentLength = 8,
    HeaderConnection = 9,
    HeaderFrom = 10,
    HeaderTransferEncoding = 11,
};
inline constexpr int HeaderClassCount = 12;

// Results of IsGetRequest.
inline constexpr int MethodOther = 1;
inline constexpr int MethodGet = 2;

// Results of ReadLine.
enum ReadLineResult {
    LineControl = -3,  // a control character other than HTAB (when refused)
    LineTimedOut = -2,  // the head's time limits ran out (HeadTimer)
    LineTooLong = -1,  // more than MaxLineLength bytes before the LF
    LineFailed = 0,  // the connection closed or failed first
    LineRead = 1,
};

// The time limits of a head that a browser or an origin sends: no pause
// longer than pauseMs, and the whole head within totalMs of its first byte
// (INFINITE: no limit). A slow sender must not hold a session for as long
// as it likes.
class HeadTimer {
public:
    HeadTimer(win32::DWORD pauseMs, win32::DWORD totalMs);
    // Starts the clock: call when the head's first byte is there.
    void Start();
    // Before each byte taken from socket: 1 when it may be read (also when
    // the connection failed, which the read then reports), 0 when time ran
    // out. Waits only when no byte is known to be there: one wait and one
    // look at what has arrived serve every byte that came together.
    int WaitForByte(TcpSocket& socket)
    {
        if (available > 0) {
            --available;
            return 1;
        }
        return WaitForMore(socket);
    }
    // After Start, when the caller has just seen the socket readable: what
    // has arrived is counted without a wait of the timer's own. Returns the
    // count, 0 when the peer has closed, below 0 when the connection failed
    // (a reset).
    int Readable(TcpSocket& socket);

private:
    // WaitForByte when no byte is known to be there.
    int WaitForMore(TcpSocket& socket);

    win32::DWORD pause;
    win32::DWORD total;
    win32::DWORD start = 0;
    int available = 0;
};

// Reads up to the next LF: CR bytes are dropped wherever they are, the LF
// ends the line and is not kept, a NUL cuts the text there. With
// refuseControls, a NUL or any other control character but HTAB ends the
// read at once with LineControl instead (nothing after it is taken). On
// anything but LineRead the bytes read so far are discarded and `line` is
// empty. With a timer, every byte is subject to its limits.
int ReadLine(TcpSocket& socket, TextString& line, HeadTimer* timer = nullptr, int refuseControls = 0);

// A byte that may stand in a field line: anything but a control character,
// HTAB excepted.
inline bool IsFieldByte(char c)
{
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}
// A byte of a token (a method or a field name).
bool IsTokenChar(char c);

// The class of a header line. colonPosition: the 1-based position of the
// first ':' (0 when there is none). value, when given: the text after the
// colon without surrounding blanks and tabs (left as it is when it holds
// nothing else).
int ClassifyHeader(const TextString& line, int* colonPosition, TextString* value);

// MethodGet when token is exactly "GET" (case matters), else MethodOther.
int IsGetRequest(const TextString& token);

// An absolute-form target (scheme "://" authority, then path and query):
// 1 with the authority at [*start, *end) of target, which ends at the first
// "/", "?" or "#" after "://". 0 for a target in any other form.
int FindAuthority(const char* target, int* start, int* end);

// The request line ("method target version") as it goes to the origin: an
// absolute-form target is cut at its authority, so the origin gets the path
// and query ("/" in front of a bare query) without the fragment; with nothing
// after the authority it stays absolute (the fragment still dropped). Any
// other target, a path with "//" in it too, stays as read, as does a line
// without two blanks. method receives IsGetRequest of the first token.
void RewriteRequestLine(TextString& line, TextString& out, int* method);

// The leading decimal digits of text as a number (0 when there are none),
// held at `limit` when the digits go beyond it.
long long LeadingNumber(const char* text, long long limit);

// Text that must be a number and nothing else (a port, a Content-Length):
// 1 with *number set when text[0, length) is one or more decimal digits
// whose value is at most `limit`, else 0.
int ParseDigits(const char* text, std::size_t length, long long limit, long long* number);

// Appends text and CR LF at the head's write position; 0 (nothing written)
// when the head would grow past MaxHeadLength.
int WriteHeadLine(MemoryStream& head, const char* text);
