// RequestHead: one browser request head as it is read, and the upstream head
// it becomes. The session reads the lines from the browser and hands them
// over one by one; nothing here touches a socket, so the rewrite can be
// driven from any source of lines.
//
// The upstream head: an absolute target is cut to its path, Proxy-Connection
// and Proxy-Authorization lines are dropped, Connection lines become
// "Connection: close", and a User-Agent line and "Connection: close" are
// added when missing. A head that a proxy must not forward (no usable Host,
// two different Host lines, a blank before a colon, an absolute URI naming
// another host, a body whose length is ambiguous) is answered with 400.
#pragma once

#include "foundation/MemoryStream.h"
#include "foundation/TextString.h"
#include "proxy/HeaderLines.h"

// Results of the RequestHead steps.
enum HeadResult {
    HeadTunnel = -2,  // a CONNECT request: served as a tunnel, without Finish
    HeadBad = -1,  // answer 400 Bad Request (`problem` says why)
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
    // The request line as read. HeadEnd when the head would grow too long.
    int TakeRequestLine(TextString& line);
    // One header line as read (not the blank line). HeadBad lines are not
    // forwarded; the caller reads the rest of the head before answering.
    int TakeHeaderLine(const TextString& line);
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
    // The request announces a body (Content-Length above 0 or Transfer-Encoding);
    // such a request is never kept alive. Set by Finish.
    int hasBody = 0;
    // Host and port of the origin, from the Host line; set by Finish.
    TextString originHost;
    int originPort = 0;
    // Why the head is answered with 400; null until then.
    const char* problem = nullptr;

private:
    int Bad(const char* why);

    TextString value;
    // host[:port] of an absolute-form target, empty for any other target.
    TextString targetAuthority;
};

// The host and port of a Host line ("Host: name" or "Host: name:port"): 1
// when the host is not empty and the port, when given, is digits only and
// within 1 to 65535 (80 when not given); 0 otherwise.
int ParseHostLine(const char* hostLine, TextString& host, int* port);
