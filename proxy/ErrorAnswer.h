// The answers the proxy gives of its own when a request cannot be served and
// nothing has been sent to the browser yet: a status line, a short HTML page
// saying why, and the end of the connection.
#pragma once

#include <string>

class TcpSocket;

// Status codes of the proxy's own answers.
inline constexpr int StatusBadRequest = 400;
inline constexpr int StatusForbidden = 403;
inline constexpr int StatusUriTooLong = 414;
inline constexpr int StatusHeaderFieldsTooLarge = 431;
inline constexpr int StatusNotImplemented = 501;
inline constexpr int StatusBadGateway = 502;
inline constexpr int StatusServiceUnavailable = 503;
inline constexpr int StatusGatewayTimeout = 504;
inline constexpr int StatusLoopDetected = 508;

// "HTTP/1.1 <status> <reason phrase>".
std::string ErrorStatusLine(int status);
// The whole answer: status line, Content-Type, Content-Length and
// "Connection: close", then a page with the reason phrase and `detail`
// (plain text from the request; it is escaped for HTML).
std::string FormatErrorAnswer(int status, const std::string& detail);
// The same into out without allocating, for `detail` that is already
// markup-free; its length, or 0 when it does not fit into size bytes.
int FormatErrorAnswerInto(char* out, int size, int status, const char* detail);

// Reads and drops what the browser still sends, for a moment, so that the
// close that follows does not reset what was sent to it.
void DrainBrowser(TcpSocket& client);
// Sends answer to the browser, then DrainBrowser.
void SendErrorAnswer(TcpSocket& client, const char* answer, int length);

// The 503 answer for want of memory or threads, sent without allocating and
// without waiting for the browser; 1 when it went out.
int SendOutOfMemoryAnswer(TcpSocket& client);
// The end of a session whose thread ran out of memory: a 503 page to client
// (null when something had been sent already) and the log line saying why.
// Allocates nothing until the page is out.
void EndForWantOfMemory(TcpSocket* client, unsigned number);
