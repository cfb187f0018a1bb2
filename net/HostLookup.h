// The addresses of an origin host, of every family, in the order the system's resolver
// gives them (so /etc/gai.conf and the usual preference of IPv6 apply). A numeric host is
// taken as it stands, without a look-up: dotted text as inet_addr reads it, or an IPv6
// literal without brackets. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is given as the
// IPv4 address it stands for, since that is how it is reached.
#pragma once

#include <string>
#include <vector>

#include "net/IpAddress.h"

// 1 with `addresses` holding every address once (never empty); 0 when the name does not
// resolve, with *error the WinSock error of the look-up.
int LookUpHost(const char* host, std::vector<IpAddress>& addresses, int* error);

// The families of `addresses` in the order they first appear, as text: "IPv6 or IPv4",
// "IPv4", "IPv6" ("" for none).
std::string FamiliesText(const std::vector<IpAddress>& addresses);
