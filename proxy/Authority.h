// Where a request says its origin is: the authority of a Host line, of an
// absolute URI or of a CONNECT target. That is a host name, a dotted IPv4
// address or an IPv6 address in brackets ("[::1]"), then ":port" or nothing.
#pragma once

#include <string>

#include "foundation/TextString.h"

// Reads `text`. 1 with host (an IPv6 address without its brackets) and
// *port set: defaultPort when no port is written (or a colon with nothing
// after it); defaultPort 0 means a port must be written. 0 when the
// authority is malformed, with `problem` saying how, as words that follow
// "is malformed: " ("the IPv6 address has no closing bracket").
int ParseAuthority(const char* text, int defaultPort, TextString& host, int* port, std::string& problem);

// 1 when two hosts read by ParseAuthority name the same origin: the same
// name ignoring case, or the same IPv6 address however it is written.
int SameAuthorityHost(const char* a, const char* b);
