#pragma once
// The split-tunnelling engine: a verdict (tunnel, bypass, block) for every destination,
// from rule files, inline networks, country ranges and the built-in lists; the rule
// tables are rebuilt whole by a periodic reload and swapped in under one lock.
#include "common/async.hpp"
#include "common/result.hpp"
#include "split_tunnel/config.hpp"
#include "split_tunnel/dns_cache.hpp"
#include "split_tunnel/name_set.hpp"
#include "split_tunnel/network.hpp"
#include "split_tunnel/text.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::split_tunnel {

enum class RouteDecision : std::uint8_t { Tunnel = 0, Bypass = 1, Block = 2 };

// The name lists hold lower-case names.
struct SplitTunnelRules {
    NetworkTable bypass_networks;
    NameSet bypass_domains;
    NetworkTable tunnel_networks;
    NameSet tunnel_domains;
    NameSet block_domains;
    Clock::time_point loaded_at;

    static SplitTunnelRules empty();
};

struct RuleStats {
    std::uint64_t bypass_networks = 0;
    std::uint64_t bypass_domains = 0;
    std::uint64_t tunnel_networks = 0;
    std::uint64_t tunnel_domains = 0;
    Clock::time_point loaded_at;
};

// The name (Unicode lower-cased) or any parent of it by whole labels is in the set.
bool domain_set_matches(std::string_view name, const NameSet& set);

// The most a list file may hold: 64 MiB, room for several million names or ranges (a
// larger file, or anything but a regular file, is refused unread).
inline constexpr std::size_t kRuleFileMaxBytes = std::size_t{64} << 20;

// Whether the run has been asked to stop; a load looks between chunks of its work (a few
// thousand lines) and ends there, so a stop never waits on a long list. An empty one is
// never asked.
using StopRequested = std::function<bool()>;

// How many per-line warnings one input (a list file, the inline networks, a country file)
// logs at each load; the rest are counted in one line after them.
inline constexpr std::size_t kLineWarningsShown = 10;

// What a load that was asked to stop ends with; nothing it read is used.
inline constexpr std::string_view kLoadStoppedText = "the split-tunnel rules were not loaded: the run is stopping";

// Every list file and the tables built from them, on the blocking pool: the loop that
// awaits this is free meanwhile. Always a complete record; bad files and entries are
// logged (bounded per input) and skipped. The one error is kLoadStoppedText.
awaitable<Result<SplitTunnelRules>> load_rules(SplitTunnelConfig config, asio::thread_pool& blocking,
                                               StopRequested stop);
// Never asked to stop.
inline awaitable<Result<SplitTunnelRules>> load_rules(SplitTunnelConfig config, asio::thread_pool& blocking) {
    return load_rules(std::move(config), blocking, StopRequested{});
}
// The same on the calling thread (a blocking-pool worker, never a loop).
Result<SplitTunnelRules> load_rules_blocking(const SplitTunnelConfig& config, const StopRequested& stop);

// The live table set: replaced whole, read as one snapshot per verdict.
class RulesSlot {
public:
    explicit RulesSlot(SplitTunnelRules rules) : current_(std::make_shared<const SplitTunnelRules>(std::move(rules))) {}
    std::shared_ptr<const SplitTunnelRules> read() const {
        std::shared_lock lock(mu_);
        return current_;
    }
    void replace(SplitTunnelRules rules) {
        auto fresh = std::make_shared<const SplitTunnelRules>(std::move(rules));
        std::unique_lock lock(mu_);
        current_.swap(fresh);
    }

private:
    mutable std::shared_mutex mu_;
    std::shared_ptr<const SplitTunnelRules> current_;
};

class SplitTunnel {
public:
    // Loads the rules when enabled and starts the reload task when the period is not 0.
    // A stop during the load fails it with kLoadStoppedText, and nothing is started.
    static awaitable<Result<std::shared_ptr<SplitTunnel>>> create(SplitTunnelConfig config,
                                                                  std::shared_ptr<DnsResolver> resolver,
                                                                  asio::thread_pool& blocking,
                                                                  StopRequested stop);
    static awaitable<Result<std::shared_ptr<SplitTunnel>>> create(SplitTunnelConfig config,
                                                                  std::shared_ptr<DnsResolver> resolver,
                                                                  asio::thread_pool& blocking) {
        return create(std::move(config), std::move(resolver), blocking, StopRequested{});
    }
    // Answers Tunnel to everything.
    static std::shared_ptr<SplitTunnel> disabled();

    awaitable<RouteDecision> decide_host(std::string host) const;
    // The verdict when the name alone decides it; none when it takes the name's
    // addresses (a name of the built-in China list with CN bypassed).
    std::optional<RouteDecision> decide_host_by_name(std::string_view host) const;
    awaitable<RouteDecision> decide_resolved(std::string host, std::vector<IpAddress> addresses) const;
    awaitable<std::optional<std::vector<IpAddress>>> resolve_host(std::string host) const;
    RuleStats stats() const;

    const SplitTunnelConfig& config() const { return config_; }
    const std::shared_ptr<RulesSlot>& rules() const { return rules_; }

    SplitTunnel(SplitTunnelConfig config, std::shared_ptr<RulesSlot> rules, std::shared_ptr<DnsResolver> resolver)
        : config_(std::move(config)), rules_(std::move(rules)), resolver_(std::move(resolver)) {}

private:
    SplitTunnelConfig config_;
    std::shared_ptr<RulesSlot> rules_;
    std::shared_ptr<DnsResolver> resolver_;
};

// Reloads the rules every period, the first time at once; a failed load keeps the tables.
// Each load runs on the blocking pool, where the tables it replaces are let go too; a stop
// ends a load under way, and the loop with it.
awaitable<void> auto_reload_loop(SplitTunnelConfig config, std::shared_ptr<RulesSlot> rules,
                                 std::chrono::seconds period, asio::thread_pool& blocking, StopRequested stop);

}  // namespace nolt::split_tunnel
