// RequestHead: one browser request head as it is read, and the upstream head
// it becomes. The session reads the lines from the browser and hands them
// over one by one; nothing here touches a socket, so the rewrite can be
// driven from any source of lines.
//
// The upstream head: an absolute target is cut at its authority,
// Proxy-Connection and Proxy-Authorization lines are dropped, Connection
// lines become "Connection: close", and a User-Agent line and
// "Connection: close" are added when missing. A head that a proxy must not
// forward is refused with a status: 400 for a request line that is not
// "method target HTTP/1.x", a control character, a folded line, a line
// without a colon or with a bad name, no usable Host, two different Host
// lines, an absolute URI naming another host, or a body whose length is
// ambiguous; 414 for a request line over the line limit; 431 for a header
// line or a head over its limit; 501 for a transfer coding other than
// chunked.
//
// The body: none without Content-Length and Transfer-Encoding, whatever the
// method; Content-Length bytes; or chunked coding to its last chunk.
#pragma once

#include <string>

#include "foundation/MemoryStream.h"
#include "foundation/TextString.h"
#include "proxy/ErrorAnswer.h"
#include "proxy/HeaderLines.h"

// Results of the RequestHead steps.
enum HeadResult {
    HeadTunnel = -2,  // a CONNECT request: served as a tunnel, without Finish
    HeadBad = -1,  // answer with `status` (`problem` says why)
    HeadEnd = 0,  // end the session without an answer
    HeadOk = 1,
};

class RequestHead {
public:
    RequestHead();
    RequestHead(const RequestHead&) = delete;
    RequestHead& operator=(const RequestHead&) = delete;

    // A new request cycle: the upstream head rewound, every flag cleared.
    void Reset();
    // The request line as read.
    int TakeRequestLine(TextString& line);
    // One header line as read (not the blank line). A HeadBad line is not
    // forwarded; the head is answered at once.
    int TakeHeaderLine(const TextString& line);
    // A line that ReadLine did not give (its result, not LineRead): HeadBad
    // for one over its limit or with a control character, else HeadEnd.
    int TakeUnreadLine(int readResult, int requestLine);
    // After the blank line: the checks that need the whole head, then the
    // added lines and the end of the upstream head.
    int Finish();

    MemoryStream head;  // the upstream head; its write position is its length
    TextString requestLine;  // the request line as rewritten
    TextString hostLine;  // the whole Host line, name and colon included
    int keepAlive = 0;  // the browser asked for a persistent connection
    int method = MethodOther;
    int seen[HeaderClassCount] = {};
    // -1 without a Content-Length line.
    long long contentLength = -1;
    // The body comes in chunked coding. Set by Finish.
    int chunked = 0;
    // The request has a body (Content-Length above 0, or chunked); such a
    // request is never kept alive. Set by Finish.
    int hasBody = 0;
    // Host and port of the origin, from the Host line; set by Finish.
    TextString originHost;
    int originPort = 0;
    // Why the head is refused, and the status of the answer; null until then.
    const char* problem = nullptr;
    int status = 0;

private:
    int Bad(const char* why, int answerStatus = StatusBadRequest);
    // A 400 whose text names what the browser wrote.
    int Bad(const std::string& why);
    int TooLong();

    std::string composedProblem;  // what `problem` points to when it was composed
    TextString value;
    TextString transferCoding;
    int transferCodingLines = 0;
    // host[:port] of an absolute-form target, empty for any other target.
    TextString targetAuthority;
};

// The host and port of a Host line ("Host: name", "Host: name:port",
// "Host: [::1]:8002"): 1 when its value is a well-formed authority (the port
// 80 when not given); 0 otherwise, with *problem, when given, saying what is
// wrong (as ParseAuthority says it).
int ParseHostLine(const char* hostLine, TextString& host, int* port, std::string* problem = nullptr);
