#pragma once
// Stand-ins for what the proxies hand connections to, shared by the proxy tests and the
// proxy fuzz targets: a split-tunnelling engine whose names resolve from a fixed table
// (nothing is asked of any nameserver), and connectors that only record the call.
#include "client/proxy/routing.hpp"
#include "split_tunnel/dns_cache.hpp"
#include "split_tunnel/network.hpp"
#include "split_tunnel/split_tunnel.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nolt::testing {

// Blocks "ads.test" (and the built-in ad list). With `bypass`, "direct.test" and every name
// or address in 198.51.100.0/24 bypass the tunnel; without it nothing does (a target whose
// direct way cannot be replaced must never take it: it would connect out). Everything else
// goes through the tunnel. Names resolve from the table below only: lan.test (in the bypass
// range), far.test and fail.test (beyond it); an address given as text is its own answer,
// after `on_literal` hears of it (a test that must judge addresses without a lookup fails
// there).
inline std::shared_ptr<split_tunnel::SplitTunnel> fake_engine(
    bool bypass, std::function<void(const std::string&)> on_literal = nullptr) {
    split_tunnel::SplitTunnelConfig config;
    config.enabled = true;
    config.block_ads = true;
    config.builtin_bypass_countries = {};
    auto rules = split_tunnel::SplitTunnelRules::empty();
    rules.block_domains.insert("ads.test");
    if (bypass) {
        rules.bypass_domains.insert("direct.test");
        rules.bypass_networks.insert(*split_tunnel::parse_network("198.51.100.0/24"), true);
    }
    auto resolver = std::make_shared<split_tunnel::DnsResolver>(false, 60, 10, false, true,
                                                                std::vector<split_tunnel::UdpEndpoint>{});
    resolver->replace_nameservers({});
    resolver->set_system_lookup(
        [on_literal](std::string host,
                     std::uint16_t) -> boost::asio::awaitable<std::pair<ErrorCode, std::vector<split_tunnel::IpAddress>>> {
            static const std::map<std::string, std::string> table{
                {"lan.test", "198.51.100.7"}, {"far.test", "203.0.113.9"}, {"fail.test", "203.0.113.10"}};
            ErrorCode ec;
            auto literal = boost::asio::ip::make_address(host, ec);
            if (!ec) {
                if (on_literal) on_literal(host);
                co_return std::pair{ErrorCode{}, std::vector<split_tunnel::IpAddress>{literal}};
            }
            const auto it = table.find(host);
            if (it == table.end())
                co_return std::pair{boost::asio::error::make_error_code(boost::asio::error::host_not_found),
                                    std::vector<split_tunnel::IpAddress>{}};
            co_return std::pair{ErrorCode{},
                                std::vector<split_tunnel::IpAddress>{boost::asio::ip::make_address(it->second)}};
        });
    return std::make_shared<split_tunnel::SplitTunnel>(config, std::make_shared<split_tunnel::RulesSlot>(std::move(rules)),
                                                       resolver);
}

// One call of a connector: which one, and the destination as it was handed over.
struct ConnectorCall {
    std::string which;   // "direct", "legacy", "multiplexed" or "pooled"
    std::string target;  // the tunnel connectors' text, or the direct one's host
    std::uint16_t port = 0;
    std::string early;  // the context's early bytes
};

// Connectors that record their calls and close the client's stream. With `fail_named_fail`,
// a destination with "fail" in it fails after it is recorded.
struct RecordingConnectors {
    using tcp = boost::asio::ip::tcp;
    std::mutex mu;
    std::vector<ConnectorCall> calls;
    client::UpstreamConnectors table;

    explicit RecordingConnectors(bool fail_named_fail = false) : failing_(fail_named_fail) {
        auto tunnel = [this](std::string which) {
            return [this, which](tcp::socket s, tcp::endpoint, std::string target, const client::ProxyContext& ctx) {
                return record(std::move(s), ConnectorCall{which, std::move(target), 0, ctx.early_data});
            };
        };
        table.direct = [this](tcp::socket s, std::string host, std::uint16_t port, std::string early) {
            return record(std::move(s), ConnectorCall{"direct", std::move(host), port, std::move(early)});
        };
        table.legacy = tunnel("legacy");
        table.multiplexed = tunnel("multiplexed");
        table.pooled = tunnel("pooled");
    }
    RecordingConnectors(const RecordingConnectors&) = delete;
    RecordingConnectors& operator=(const RecordingConnectors&) = delete;

private:
    boost::asio::awaitable<Status> record(tcp::socket s, ConnectorCall c) {
        const bool fails = failing_ && c.target.find("fail") != std::string::npos;
        {
            std::lock_guard lock(mu);
            calls.push_back(std::move(c));
        }
        s.close();
        if (fails) co_return fail(Error("connector failed"));
        co_return Status{};
    }
    bool failing_;
};

}  // namespace nolt::testing
