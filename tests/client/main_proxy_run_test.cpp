// The proxy-mode run's own parsing: listen and nameserver addresses, and a start that
// fails before the listener leaves no pid file behind.
#include "client/main/proxy_run.hpp"

#include "client/proxy/proxy_state.hpp"
#include "client/proxy/socket_address.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace nolt::client {
namespace {

// Rendering endpoints as text lets the tests compare address and port together, and a failed
// comparison prints readable values.
std::vector<std::string> texts(const std::vector<asio::ip::udp::endpoint>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(split_tunnel::format_endpoint(e));
    return out;
}

TEST(SocketAddress, Table) {
    // A null second field marks input that must be rejected. The port is mandatory, though 0 is
    // accepted, and 65536 is one past the 16-bit maximum.
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:1080", "127.0.0.1:1080"}, {"[::1]:53", "[::1]:53"},   {"0.0.0.0:0", "0.0.0.0:0"},
        {"127.0.0.1", nullptr},               {"::1", nullptr},           {"[::1]", nullptr},
        {"localhost:80", nullptr},            {"1.2.3:80", nullptr},      {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:", nullptr},                {"1.2.3.4:+80", nullptr},   {"[fe80::1%lo]:53", nullptr},
    };
    for (const auto& [text, want] : cases) {
        auto r = parse_socket_address(text);
        if (!want) {
            ASSERT_FALSE(r.ok()) << text;
            EXPECT_EQ(r.error().message(), "invalid socket address syntax");
            continue;
        }
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(split_tunnel::format_endpoint({r->address, r->port}), want) << text;
    }
}

TEST(DnsProxyNameservers, BareAddressesGetPort53BadOnesSkippedAllBadGivesDefaults) {
    // A bare "::1" is dropped because only IPv4 gets the default port here, while "[::1]:53"
    // survives. Input order is kept.
    EXPECT_EQ(texts(dns_proxy_nameservers({"8.8.4.4", "9.9.9.9:5353", "[::1]:53", "::1", "nope"})),
              (std::vector<std::string>{"8.8.4.4:53", "9.9.9.9:5353", "[::1]:53"}));
    EXPECT_EQ(texts(dns_proxy_nameservers({"::1", "bad"})),
              (std::vector<std::string>{"223.5.5.5:53", "1.1.1.1:53", "8.8.8.8:53"}));
    // The defaults replace a list whose entries are all bad, not an empty one, which stays empty.
    EXPECT_TRUE(dns_proxy_nameservers({}).empty());
}

TEST(ResolverNameservers, NetworkListFirstElseDnsProxyList) {
    ClientConfig config;
    config.dns_proxy.nameservers = {"192.0.2.1"};
    EXPECT_EQ(texts(resolver_nameservers(config)), std::vector<std::string>{"192.0.2.1:53"});
    config.network.dns_servers = {"192.0.2.2:5353", "::1", "[::1]", "[::1]:53", "192.0.2.3"};
    EXPECT_EQ(texts(resolver_nameservers(config)),
              (std::vector<std::string>{"192.0.2.2:5353", "[::1]:53", "192.0.2.3:53"}));
}

TEST(ProxyRun, UnparsableListenAddressRemovesThePidFile) {
    // The process id keeps concurrent test processes apart, and the removal that follows clears
    // leftovers if an id is reused.
    const auto dir = std::filesystem::temp_directory_path() / ("nolt-proxy-run-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    ClientConfig config;
    config.data_dir = dir / "data";
    config.socks5.listen_address = "localhost:1080";
    Runtime rt(2, 1);
    auto r = rt.block_on(run_socks5_mode(config, rt.blocking_pool()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{"invalid socket address syntax"});
    // The test never creates this directory, so its presence shows that the run got past that step
    // before failing on the address.
    EXPECT_TRUE(std::filesystem::is_directory(config.data_dir));
    EXPECT_FALSE(std::filesystem::exists(config.data_dir / "nolt.pid"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nolt::client
