// What a tunnel request asks for, and whether it may have it.
//
// A tunnel request is "CONNECT authority HTTP/x.y": its target is a host (a
// name, a dotted IPv4 address, or an IPv6 literal in brackets) and a port of
// 1 to 65535, and nothing else. The ports that may be tunnelled come from the
// program's settings as text: port numbers separated by blanks, tabs or
// commas, or "*" for any port.
#pragma once

#include <string>

#include "foundation/TextString.h"

// The allowed ports when the settings name none.
inline constexpr const char* DefaultConnectPorts = "443";

// 1 when the request line's method is exactly "CONNECT" (case matters, as
// for GET); such a request is served as a tunnel, whatever its target.
int IsConnectRequest(const TextString& requestLine);

// Reads the target of a tunnel request line. 1 with host (without brackets)
// and *port set when the line is method, target and version and the target
// is a well-formed authority; 0 otherwise (the browser gets 400), with
// *problem, when given, saying what is wrong with a target that is there.
int ParseConnectTarget(const TextString& requestLine, TextString& host, int* port, std::string* problem = nullptr);

// 1 when allowedPorts lets port be tunnelled, else 0. Words that are not a
// port number are ignored, so a text without one allows nothing.
int IsConnectPortAllowed(const char* allowedPorts, int port);
