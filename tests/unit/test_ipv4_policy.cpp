/*
 * Checks that the IPv4 parser returns true only for text that is both in canonical dotted form and
 * outside the excluded ranges. Two tables work against each other, with accepted addresses sitting
 * close to the refused ranges, and a third varies the spelling alone. The tests also pin down what
 * the output slot holds after acceptance and after a refusal by range.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "dns/ipv4_policy.h"

namespace {

TEST(Ipv4Policy, AcceptsPublicAddressesAtEveryRangeEdge) {
    const char *accepted[] = {"1.1.1.1",        "1.0.0.0",      "8.8.8.8",      "126.255.255.255", "128.0.0.0",
                              "223.255.255.255", "100.63.255.255", "100.128.0.0", "172.15.255.255",  "172.32.0.0",
                              "192.1.0.1",      "192.88.98.1",  "192.88.100.1", "192.169.0.0",     "198.17.255.255",
                              "198.20.0.0",     "198.51.99.1",  "198.51.101.1", "203.0.112.1",     "203.0.114.1",
                              "203.1.113.1",    "169.253.1.1",  "169.255.0.1",  "11.0.0.0",        "9.255.255.255"};
    for (const char *text : accepted) {
        struct in_addr address {};
        EXPECT_TRUE(parse_canonical_ipv4(text, &address)) << text;
        char back[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, &address, back, sizeof back), nullptr);
        EXPECT_STREQ(back, text) << "the slot holds the parsed address";
    }
}

TEST(Ipv4Policy, RefusesEveryExcludedRange) {
    const char *refused[] = {"0.0.0.0",     "0.1.2.3",         "127.0.0.1",       "127.255.255.255", "10.0.0.1",
                             "10.255.255.255", "100.64.0.0",   "100.127.255.255", "169.254.1.1",     "172.16.0.0",
                             "172.31.255.255", "192.0.0.1",    "192.0.1.1",       "192.0.2.1",       "192.0.255.255",
                             "192.88.99.1", "192.168.0.1",     "198.18.0.0",      "198.19.255.255",  "198.51.100.1",
                             "203.0.113.1", "224.0.0.0",       "239.255.255.250", "240.0.0.1",       "255.255.255.255"};
    for (const char *text : refused) {
        struct in_addr address {};
        EXPECT_FALSE(parse_canonical_ipv4(text, &address)) << text;
        struct in_addr expected {};
        ASSERT_EQ(inet_pton(AF_INET, text, &expected), 1);
        // A filled slot is therefore no sign of acceptance; callers have to go by the return
        // value.
        EXPECT_EQ(address.s_addr, expected.s_addr) << text << ": the slot is filled even when refused";
    }
}

TEST(Ipv4Policy, RefusesEverySpellingButTheCanonicalOne) {
    const char *refused[] = {"1.2.3.04", "01.2.3.4", "1.2.3",   "1.2.3.4.5", "1.2.3.256", "0x1.2.3.4", " 1.2.3.4",
                             "1.2.3.4 ", "",         "1..2.3", "+1.2.3.4",  "1.2.3.4\n", "::ffff:1.2.3.4", "one"};
    for (const char *text : refused) {
        // Left uninitialised because nothing is asserted about the slot when the text is
        // malformed.
        struct in_addr address;
        EXPECT_FALSE(parse_canonical_ipv4(text, &address)) << '"' << text << '"';
    }
    struct in_addr address;
    EXPECT_FALSE(parse_canonical_ipv4(nullptr, &address));
}

} // namespace
