// The answers the proxy gives of its own when a request cannot be served and
// nothing has been sent to the browser yet: a status line, a short HTML page
// saying why, and the end of the connection.
#pragma once

#include <string>

// Status codes of the proxy's own answers.
inline constexpr int StatusBadRequest = 400;
inline constexpr int StatusForbidden = 403;
inline constexpr int StatusUriTooLong = 414;
inline constexpr int StatusHeaderFieldsTooLarge = 431;
inline constexpr int StatusNotImplemented = 501;
inline constexpr int StatusBadGateway = 502;
inline constexpr int StatusGatewayTimeout = 504;
inline constexpr int StatusLoopDetected = 508;

// "HTTP/1.1 <status> <reason phrase>".
std::string ErrorStatusLine(int status);
// The whole answer: status line, Content-Type, Content-Length and
// "Connection: close", then a page with the reason phrase and `detail`
// (plain text from the request; it is escaped for HTML).
std::string FormatErrorAnswer(int status, const std::string& detail);
