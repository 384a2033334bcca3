#include "split_tunnel/builtin_data.hpp"

#include "support/ip_address.hpp"
#include "split_tunnel/builtin_domains.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace nolt::split_tunnel {
namespace {

using nolt::testing::ip;

TEST(BuiltinCountries, ListsHaveTheirFixedShape) {
    struct Case {
        const char* code;
        std::size_t size;
        std::vector<std::string> first;
        std::string last;
        int min_len, max_len;
        bool slash22_commonest;
    };
    const Case cases[] = {
        {"CN", 8788, {"1.0.1.0/24", "1.0.2.0/23", "1.0.8.0/21"}, "223.255.252.0/23", 10, 24, true},
        {"HK", 2715, {"1.36.0.0/16", "1.64.0.0/15", "5.254.128.0/19"}, "223.255.248.0/22", 14, 26, true},
        {"SG", 1764, {"1.21.224.0/19", "1.32.128.0/18", "1.32.192.0/18"}, "223.255.254.0/24", 9, 24, false},
        {"JP", 4679, {"1.0.16.0/20", "1.0.64.0/18", "1.1.64.0/18"}, "223.252.112.0/20", 8, 24, false},
        {"KR", 2413, {"1.11.0.0/16", "1.16.0.0/18", "1.16.64.0/18"}, "223.255.208.0/20", 10, 24, false},
        {"TW", 970, {"1.34.0.0/15", "1.160.0.0/12", "1.200.0.0/16"}, "223.200.0.0/16", 11, 24, false},
    };
    ASSERT_EQ(builtin_data::kCountryCount, 6u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(builtin_data::kCountries[i].code, c.code);  // creation order
        auto list = builtin_country_cidrs(c.code);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), c.size);
        EXPECT_EQ(std::vector<std::string>(list->begin(), list->begin() + 3), c.first);
        EXPECT_EQ(list->back(), c.last);
        std::map<int, int> lengths;
        std::uint64_t prev_end = 0;
        for (const auto& text : *list) {
            auto n = parse_network(text);
            ASSERT_TRUE(n) << text;  // canonical: no host bits
            ASSERT_TRUE(n->address.is_v4());
            EXPECT_EQ(n->to_string(), text);
            const std::uint64_t start = n->address.to_v4().to_uint();
            EXPECT_GE(start, prev_end) << text << " overlaps or is out of order";
            prev_end = start + (std::uint64_t{1} << (32 - n->prefix_len));
            ++lengths[n->prefix_len];
        }
        EXPECT_EQ(lengths.begin()->first, c.min_len);
        EXPECT_EQ(lengths.rbegin()->first, c.max_len);
        if (c.slash22_commonest) {
            for (const auto& [len, count] : lengths) EXPECT_LE(count, lengths[22]) << "/" << len;
        }
    }
}

TEST(BuiltinCountries, CodeLookupAndMembership) {
    EXPECT_EQ(builtin_country_cidrs("tw")->size(), 970u);
    EXPECT_EQ(builtin_country_cidrs("Cn")->size(), 8788u);
    EXPECT_FALSE(builtin_country_cidrs(""));
    EXPECT_FALSE(builtin_country_cidrs("XX"));
    EXPECT_FALSE(builtin_country_cidrs("CHN"));

    struct Case {
        std::vector<IpAddress> addrs;
        const char* code;
        bool in;
    };
    const Case cases[] = {
        {{ip("1.0.1.1")}, "CN", true},
        {{ip("1.0.0.1")}, "CN", false},  // before the first entry
        {{ip("1.0.3.255")}, "CN", true},  // last address of 1.0.2.0/23
        {{ip("1.0.4.0")}, "CN", false},
        {{ip("223.255.253.255")}, "CN", true},
        {{ip("223.255.254.0")}, "CN", false},
        {{ip("9.9.9.9"), ip("1.0.8.7")}, "CN", true},  // any address counts
        {{ip("::ffff:1.0.1.1"), ip("2001:db8::1")}, "CN", false},
        {{}, "CN", false},
        {{ip("1.0.1.1")}, "XX", false},
        {{ip("1.36.1.1")}, "hk", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ips_in_builtin_country(c.addrs, c.code), c.in) << c.code;
}

// Every answer of the binary search agrees with testing each network in turn.
TEST(BuiltinCountries, RangeSearchAgreesWithTheTextLists) {
    auto list = *builtin_country_cidrs("KR");
    std::vector<IpNetwork> nets;
    for (const auto& t : list) nets.push_back(*parse_network(t));
    std::uint32_t x = 0x01000000;
    for (int i = 0; i < 2000; ++i) {
        x = x * 1664525u + 1013904223u;
        const IpAddress a = boost::asio::ip::address_v4(x);
        const bool linear = std::any_of(nets.begin(), nets.end(), [&](const IpNetwork& n) { return n.contains(a); });
        const IpAddress one[] = {a};
        ASSERT_EQ(ips_in_builtin_country(one, "KR"), linear) << a.to_string();
    }
    for (const auto& n : nets) {
        const IpAddress one[] = {n.address};
        ASSERT_TRUE(ips_in_builtin_country(one, "KR")) << n.to_string();
    }
}

TEST(BuiltinNames, SetsHaveTheirFixedShape) {
    auto collect = [](const char* const* names, std::size_t n) { return std::vector<std::string>(names, names + n); };
    const auto ad = collect(builtin_data::kAdDomains, builtin_data::kAdDomainsCount);
    const auto china = collect(builtin_data::kChinaDomains, builtin_data::kChinaDomainsCount);
    const auto force = collect(builtin_data::kForceTunnelDomains, builtin_data::kForceTunnelDomainsCount);
    const std::set<std::string> ad_set(ad.begin(), ad.end()), china_set(china.begin(), china.end()),
        force_set(force.begin(), force.end());
    EXPECT_EQ(ad_set.size(), 203u);
    EXPECT_EQ(ad.size(), 203u);
    EXPECT_EQ(china.size(), 348u);
    EXPECT_EQ(builtin_china_list_length(), 348u);
    EXPECT_EQ(china_set.size(), 343u);
    EXPECT_EQ(force_set.size(), 88u);
    EXPECT_EQ(force.size(), 88u);

    auto labels = [](const std::string& n) { return std::count(n.begin(), n.end(), '.') + 1; };
    struct Set {
        const std::vector<std::string>& names;
        long max_labels;
    };
    for (const Set& s : {Set{ad, 4}, Set{china, 7}, Set{force, 3}})
        for (const auto& n : s.names) {
            EXPECT_GE(labels(n), 2) << n;
            EXPECT_LE(labels(n), s.max_labels) << n;
            EXPECT_EQ(n.find('*'), std::string::npos) << n;
            EXPECT_NE(n.back(), '.') << n;
            EXPECT_TRUE(std::none_of(n.begin(), n.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << n;
        }
    int shared = 0;
    for (const auto& n : china_set) EXPECT_FALSE(ad_set.contains(n) || force_set.contains(n)) << n;
    for (const auto& n : ad_set) shared += force_set.contains(n);
    EXPECT_EQ(shared, 6);
    // Some ad names lie below force-tunnel names without being on that set.
    EXPECT_TRUE(std::any_of(ad.begin(), ad.end(), [&](const std::string& n) {
        return !force_set.contains(n) && is_builtin_force_tunnel_domain(n);
    }));
}

TEST(BuiltinNames, MatchByWholeLabelsWithoutCaseChange) {
    struct Case {
        bool (*test)(std::string_view);
        const char* host;
        bool on;
    };
    const Case cases[] = {
        {is_builtin_ad_domain, "doubleclick.net", true},
        {is_builtin_ad_domain, "x.y.doubleclick.net", true},
        {is_builtin_ad_domain, "notdoubleclick.net", false},
        {is_builtin_ad_domain, "DoubleClick.net", false},
        {is_builtin_ad_domain, "doubleclick.net.", false},
        {is_builtin_ad_domain, "net", false},
        {is_builtin_china_domain, "www.baidu.com", true},
        {is_builtin_china_domain, "baidu.com.evil.org", false},
        {is_builtin_china_domain, "BAIDU.COM", false},
        {is_builtin_force_tunnel_domain, "www.youtube.com", true},
        {is_builtin_force_tunnel_domain, "myyoutube.com", false},
        {is_builtin_force_tunnel_domain, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.test(c.host), c.on) << c.host;
}

TEST(BuiltinNames, ConcurrentFirstUsersSeeOneTable) {
    std::vector<std::thread> threads;
    std::atomic<int> hits{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            hits += is_builtin_china_domain("a.qq.com") + is_builtin_ad_domain("criteo.com") +
                    is_builtin_force_tunnel_domain("t.me") + (builtin_country_cidrs("SG")->size() == 1764);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(hits.load(), 32);
}

}  // namespace
}  // namespace nolt::split_tunnel
