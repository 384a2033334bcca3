/*
 * Checks how domain patterns are parsed, how a routing table picks a server for a host and how
 * building one fails. Rules are written per server, turned into a table by RoutingTable::build and
 * queried through server_for. Exact names come before wildcards, and wildcards before plain
 * domains, whatever their length. Hosts that match nothing go to the default server.
 */
#include "split_tunnel/router.hpp"

#include <gtest/gtest.h>

namespace nolt::split_tunnel {
namespace {

TEST(DomainPattern, Parse) {
    using K = DomainPattern::Kind;
    struct Case {
        const char* written;
        K kind;
        const char* text;   // nullptr: error
        const char* error;
    };
    // Outer spaces and trailing dots are removed, and a trailing dot is what makes a name Exact: "
    // example.com. " becomes Exact "example.com". What is left empty, as with " ... ", is an
    // error. The kind in the error rows is only a filler and is not compared.
    const Case cases[] = {
        {"Example.COM", K::Domain, "example.com", nullptr},
        {" example.com. ", K::Exact, "example.com", nullptr},
        {"example.com..", K::Exact, "example.com", nullptr},
        {"*.Example.com.", K::Wildcard, "example.com", nullptr},
        {"\xC3\x84x.com", K::Domain, "\xC3\x84x.com", nullptr},  // only ASCII changes case
        {"", K::Domain, nullptr, "empty domain pattern"},
        {" ... ", K::Domain, nullptr, "empty domain pattern"},
        {"*.*.example.com", K::Domain, nullptr, "wildcard must be leading '*.<parent>'"},
        {"ex*ample.com", K::Domain, nullptr, "wildcards other than leading '*.' are not supported"},
        {"*", K::Domain, nullptr, "wildcards other than leading '*.' are not supported"},
    };
    for (const auto& c : cases) {
        auto p = DomainPattern::parse(c.written);
        if (c.text) {
            ASSERT_TRUE(p) << c.written;
            EXPECT_EQ(p->kind, c.kind) << c.written;
            EXPECT_EQ(p->text, c.text) << c.written;
        } else {
            ASSERT_FALSE(p) << c.written;
            EXPECT_EQ(p.error().message(), c.error) << c.written;
        }
    }
}

TEST(RoutingTable, ServerFor) {
    const std::map<std::string, RoutingRule> rules{
        {"a", {{"example.com", "3.4", "short."}, {"10.0.0.0/8", " 2001:db8::1 ", "192.0.2.0/24"}}},
        {"b", {{"a.example.com", "*.long.wildcard.example.org"}, {"10.1.0.0/16", "192.0.2.0/24"}}},
        {"c", {{"*.example.com", "*.short"}, {}}},
        {"d", {{"example.com."}, {}}},
        {"e", {{}, {}}},
    };
    auto t = RoutingTable::build({"default", "a", "b", "c", "d", "e"}, rules);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->rule_counts(), (std::pair<std::size_t, std::uint64_t>{8, 5}));
    struct Case {
        const char* host;
        const char* server;
    };
    const Case cases[] = {
        {"example.com", "d"},      {"Example.COM.", "d"},  {"mail.example.com", "c"}, {"x.a.example.com", "c"},
        {"badexample.com", "default"}, {"short", "a"},     {"x.short", "c"},          {"1.2.3.4", "a"},
        {"10.1.2.3", "b"},         {"10.2.0.1", "a"},      {"11.0.0.1", "default"},   {"2001:db8::1", "a"},
        {"2001:db8::2", "default"}, {"[2001:db8::1]", "default"}, {"192.0.2.9", "b"},  // section visited last keeps it
        {"x.long.wildcard.example.org", "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(t->server_for(c.host), c.server) << c.host;
}

TEST(RoutingTable, LongerDomainFirstWithinItsClass) {
    auto t = RoutingTable::build({"default", "A", "B"}, {{"A", {{"example.com"}, {}}}, {"B", {{"a.example.com"}, {}}}});
    ASSERT_TRUE(t);
    // Both domains match this host, and the longer a.example.com wins although A's section comes
    // first.
    EXPECT_EQ(t->server_for("x.a.example.com"), "B");
    EXPECT_EQ(t->server_for("b.example.com"), "A");
    EXPECT_EQ(RoutingTable::build({"default"}, {})->server_for("anything"), "default");
}

TEST(RoutingTable, BuildErrors) {
    struct Case {
        std::map<std::string, RoutingRule> rules;
        // Expected messages from the outermost context down to the cause.
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {{{"default", {}}},
         {"[routing.default] is redundant \u2014 every unmatched flow already goes to the default server"}},
        {{{"eu", {}}}, {"[routing.eu] references unknown server; declare it with [[server]] name = \"eu\""}},
        {{{"EU", {}}}, {"[routing.EU] references unknown server; declare it with [[server]] name = \"EU\""}},
        {{{"eu2", {{"a", "*"}, {}}}},
         {"invalid domain pattern '*' in [routing.eu2]", "wildcards other than leading '*.' are not supported"}},
        {{{"eu2", {{}, {"10.0.0.1/8"}}}},
         {"invalid IP/CIDR '10.0.0.1/8' in [routing.eu2]", "not an IP or CIDR: '10.0.0.1/8'", "invalid IP address syntax"}},
    };
    for (const auto& c : cases) {
        auto t = RoutingTable::build({"default", "eu2"}, c.rules);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().chain(), c.chain);
    }
}

}  // namespace
}  // namespace nolt::split_tunnel
