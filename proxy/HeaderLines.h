// Reading and sorting HTTP head lines, shared by the request side (the
// session) and the response side (the relay).
//
// Lines are read one byte per receive, so nothing after the blank line that
// ends a head is taken from the connection (a request body stays in the
// socket for forwarding). Heads come from outside: a line longer than
// MaxLineLength or a head longer than MaxHeadLength ends the session.
#pragma once

#include "foundation/TextString.h"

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
};
inline constexpr int HeaderClassCount = 11;

// Results of ReadLine.
enum ReadLineResult {
    LineTooLong = -1,  // more than MaxLineLength bytes before the LF
    LineFailed = 0,    // the connection closed or failed first
    LineRead = 1,
};

// Reads up to the next LF: CR bytes are dropped wherever they are, the LF
// ends the line and is not kept, a NUL cuts the text there. On anything but
// LineRead the bytes read so far are discarded and `line` is empty.
int ReadLine(TcpSocket& socket, TextString& line);

// The class of a header line. colonPosition: the 1-based position of the
// first ':' (0 when there is none). value, when given: the text after the
// colon without surrounding blanks and tabs (left as it is when it holds
// nothing else).
int ClassifyHeader(const TextString& line, int* colonPosition, TextString* value);

// 2 when token is exactly "GET" (case matters), else 1.
int IsGetRequest(const TextString& token);

// The request line as it goes to the origin: an absolute target with a path
// is cut to its path, tokens past the third are dropped; any other line
// stays as read. method receives IsGetRequest of the first token (1 when
// there is none).
void RewriteRequestLine(TextString& line, TextString& out, int* method);

// The leading decimal digits of text as a number (0 when there are none),
// held at `limit` when the digits go beyond it.
long long LeadingNumber(const char* text, long long limit);

// Appends text and CR LF at the head's write position; 0 (nothing written)
// when the head would grow past MaxHeadLength.
int WriteHeadLine(MemoryStream& head, const char* text);
