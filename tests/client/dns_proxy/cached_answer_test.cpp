// The DNS proxy's cached-answer path on its own: which datagrams it answers, and that an
// answer allocates nothing once its scratch has held a name as long.
#include "client/dns_proxy/dns_message.hpp"
#include "client/dns_proxy/dns_proxy.hpp"
#include "support/allocation_count.hpp"
#include "support/dns_query.hpp"

#include <gtest/gtest.h>

namespace nolt::client {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

using nolt::testing::dns_query;

// Names longer than a string keeps inline, so a copy of one would allocate.
constexpr std::string_view kTunnelled = "a-rather-long-tunnelled-name.cached.test";
constexpr std::string_view kBypassed = "a-rather-long-bypassed-name.direct.test";

std::shared_ptr<DnsProxy> make_proxy() {
    split_tunnel::SplitTunnelConfig cfg;
    cfg.enabled = true;
    cfg.block_ads = true;
    cfg.builtin_bypass_countries = {};
    auto rules = split_tunnel::SplitTunnelRules::empty();
    rules.bypass_domains.insert("direct.test");
    rules.block_domains.insert("ads.test");
    auto resolver = std::make_shared<split_tunnel::DnsResolver>(true, 600, 100, true, true, std::vector<UdpEndpoint>{});
    auto p = std::make_shared<DnsProxy>();
    p->split_tunnel = std::make_shared<split_tunnel::SplitTunnel>(
        cfg, std::make_shared<split_tunnel::RulesSlot>(std::move(rules)), resolver);
    p->dns_resolver = resolver;
    p->server_hosts = std::make_shared<const std::set<std::string>>(std::set<std::string>{"vpn.cached.test"});
    const std::vector<split_tunnel::IpAddress> both{ip::make_address("192.0.2.7"), ip::make_address("2001:db8::7")};
    for (auto name : {kTunnelled, kBypassed, std::string_view("x.ads.test"), std::string_view("VPN.cached.test")})
        resolver->insert(std::string(name), both, std::chrono::seconds(100));
    resolver->insert("gone.test", both, std::chrono::seconds(0));
    return p;
}

TEST(DnsCachedAnswer, AnswersOnlyCachedTunnelledAQuestions) {
    const auto proxy = make_proxy();
    CachedAnswerScratch scratch;
    const struct {
        const char* what;
        Bytes datagram;
        bool answered;
    } cases[] = {
        {"A of a cached tunnelled name", dns_query(1, kTunnelled, 1), true},
        {"the same name as a response", dns_query(2, kTunnelled, 1, true), false},
        {"AAAA of it", dns_query(3, kTunnelled, 28), false},
        {"a bypassed name, cached", dns_query(4, kBypassed, 1), false},
        {"a blocked name, cached", dns_query(5, "x.ads.test", 1), false},
        {"a server's own name, cached", dns_query(6, "VPN.cached.test", 1), false},
        {"an expired entry", dns_query(7, "gone.test", 1), false},
        {"a name never cached", dns_query(8, "other.test", 1), false},
        {"a datagram too short to be a query", Bytes(16, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answer_from_cache(*proxy, c.datagram, scratch), c.answered);
    }
    // The reply is the full path's answer to the same question: IPv4 records only, the TTL floored.
    core::DnsResponse expected;
    expected.ipv4_addrs = {ip::make_address_v4("192.0.2.7")};
    expected.ttl = 99;
    const Bytes q = dns_query(77, kTunnelled, 1);
    ASSERT_TRUE(answer_from_cache(*proxy, q, scratch));
    const Bytes full = build_a_response(q, 77, expected);
    ASSERT_EQ(scratch.reply.size(), full.size());
    EXPECT_TRUE(std::equal(full.begin(), full.end() - 10, scratch.reply.begin()));  // header and question
    EXPECT_EQ(Bytes(scratch.reply.end() - 6, scratch.reply.end()), Bytes(full.end() - 6, full.end()));  // the address
}

TEST(DnsCachedAnswer, AllocatesNothingOnceWarm) {
    const auto proxy = make_proxy();
    CachedAnswerScratch scratch;
    const Bytes q = dns_query(1, kTunnelled, 1);
    if (!nolt::testing::AllocationCount::available()) GTEST_SKIP() << "allocations are counted in sanitizer builds";
    ASSERT_TRUE(answer_from_cache(*proxy, q, scratch));  // the scratch takes its room here
    nolt::testing::AllocationCount allocations;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(answer_from_cache(*proxy, q, scratch));
    EXPECT_EQ(allocations.count(), 0u) << "allocations in 100 cached answers";
}

}  // namespace
}  // namespace nolt::client
