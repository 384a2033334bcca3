/*
 * Runs tables of text and addresses through parse_network, PrefixTable and the network's
 * contains(). The first test fixes which error text each malformed rule gives, and the second
 * fills a table from parsed rules and looks addresses up in it. Both keep IPv4 and IPv6 strictly
 * apart.
 */
#include "split_tunnel/network.hpp"

#include "support/ip_address.hpp"

#include <gtest/gtest.h>

namespace nolt::split_tunnel {
namespace {

using nolt::testing::ip;

TEST(NetworkText, ParseRuleAndItsErrorOrder) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: parses
    };
    // The rows sit on the borders between errors. An empty side of the slash is a format error,
    // not an address error. 255 is read as a number and then refused as too long a prefix, while
    // 300 is already refused as a number. Host bits are reported for prefixes that are otherwise
    // in range.
    const Case cases[] = {
        {"10.0.0.0/8", nullptr},
        {"0.0.0.0/0", nullptr},
        {"::/0", nullptr},
        {"2001:db8::/32", nullptr},
        {"1.2.3.4/32", nullptr},
        {"10.0.0.0", "invalid format"},
        {"/8", "invalid format"},
        {"10.0.0.0/", "invalid format"},
        {"10.0.0/8", "invalid IP address syntax"},
        {" 10.0.0.0/8", "invalid IP address syntax"},
        {"fe80::1%eth0/128", "invalid IP address syntax"},
        {"x/8", "invalid IP address syntax"},
        {"10.0.0.0/300", "invalid netmask format"},
        {"10.0.0.0/8 ", "invalid netmask format"},
        {"10.0.0.0/8 # note", "invalid netmask format"},
        {"10.0.0.0/-1", "invalid netmask format"},
        {"10.0.0.0/33", "invalid netmask"},
        {"::/129", "invalid netmask"},
        {"10.0.0.0/255", "invalid netmask"},
        {"10.0.0.1/8", "IP network address has host bits set"},
        {"2001:db8::1/64", "IP network address has host bits set"},
    };
    for (const auto& c : cases) {
        auto r = parse_network(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().message());
        } else {
            // Stops the test here, because error() may be read only on a failed result.
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), c.error) << c.text;
        }
    }
}

// An address can lie in several stored prefixes, and the longest one gives the value.
TEST(PrefixTable, LongestMatchPerFamily) {
    PrefixTable<std::string> t;
    t.insert(*parse_network("10.0.0.0/8"), "a");
    t.insert(*parse_network("10.1.0.0/16"), "b");
    t.insert(*parse_network("0.0.0.0/0"), "any4");
    t.insert(*parse_network("2001:db8::/32"), "v6");
    t.insert(*parse_network("2001:db8:0:1::/64"), "v6long");
    t.insert(*parse_network("10.1.0.0/16"), "b2");  // same prefix: one entry, newer value
    EXPECT_EQ(t.v4_count(), 3u);
    EXPECT_EQ(t.v6_count(), 2u);
    struct Case {
        const char* addr;
        const char* server;  // nullptr: no match
    };
    const Case cases[] = {
        {"10.1.2.3", "b2"},      {"10.2.0.1", "a"},          {"11.0.0.1", "any4"},
        {"2001:db8::5", "v6"},   {"2001:db8:0:1::9", "v6long"}, {"2001:db9::1", nullptr},
        {"::ffff:10.1.2.3", nullptr},  // mapped addresses are IPv6
    };
    for (const auto& c : cases) {
        const std::string* v = t.longest_match(ip(c.addr));
        if (c.server == nullptr) EXPECT_EQ(v, nullptr) << c.addr;
        else {
            ASSERT_NE(v, nullptr) << c.addr;
            EXPECT_EQ(*v, c.server) << c.addr;
        }
    }
    EXPECT_TRUE(parse_network("10.0.0.0/8")->contains(ip("10.255.0.1")));
    EXPECT_FALSE(parse_network("10.0.0.0/8")->contains(ip("::ffff:10.0.0.1")));
    // A /10 fixes the first ten bits, so fe80::/10 ends with the febf block, and fec0 differs in
    // the tenth bit.
    EXPECT_TRUE(parse_network("fe80::/10")->contains(ip("febf::1")));
    EXPECT_FALSE(parse_network("fe80::/10")->contains(ip("fec0::1")));
}

}  // namespace
}  // namespace nolt::split_tunnel
