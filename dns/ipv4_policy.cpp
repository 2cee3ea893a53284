#include "dns/ipv4_policy.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

namespace {

// Ranges no DNS server the tool installs may lie in, tested in this order.
bool is_excluded(uint32_t address) {
    uint32_t a = address >> 24, b = (address >> 16) & 0xff, c = (address >> 8) & 0xff;
    return address > 0xDFFFFFFFu                  // multicast, reserved, broadcast
           || a == 127                            // loopback
           || address < 0x01000000u               // this network
           || a == 10                             // private
           || (a == 100 && b >= 64 && b <= 127)   // shared address space
           || (a == 169 && b == 254)              // link-local
           || (a == 172 && b >= 16 && b <= 31)    // private
           || (a == 192 && b == 0)                // protocol assignments, documentation
           || (a == 192 && b == 88 && c == 99)    // relay anycast
           || (a == 192 && b == 168)              // private
           || (a == 198 && (b == 18 || b == 19))  // benchmarking
           || (a == 198 && b == 51 && c == 100)   // documentation
           || (a == 203 && b == 0 && c == 113);   // documentation
}

} // namespace

bool parse_canonical_ipv4(const char *text, struct in_addr *address) {
    if (text == nullptr)
        return false;
    if (inet_pton(AF_INET, text, address) != 1)
        return false;
    // Only the one spelling inet_ntop gives back passes, so that two
    // different texts never name the same server.
    char canonical[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, address, canonical, sizeof canonical) == nullptr)
        return false;
    if (strcmp(canonical, text) != 0)
        return false;
    return !is_excluded(ntohl(address->s_addr));
}
