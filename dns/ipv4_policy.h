#pragma once

#include <netinet/in.h>

// True when TEXT is the canonical dotted-quad form of a public unicast IPv4
// address. Whenever TEXT parses, ADDRESS receives it in network byte order,
// also when it is then refused. Prints nothing.
bool parse_canonical_ipv4(const char *text, struct in_addr *address);
