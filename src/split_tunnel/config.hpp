#pragma once
// The split-tunnelling section of the client configuration and the routing rule of one
// `[routing.<name>]` table.
#include "common/record.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nolt::split_tunnel {

// Keys are camelCase, each with a snake_case alias.
struct SplitTunnelConfig {
    bool enabled = false;
    std::optional<std::filesystem::path> bypass_networks_file;
    std::optional<std::filesystem::path> bypass_domains_file;
    std::optional<std::filesystem::path> tunnel_networks_file;
    std::optional<std::filesystem::path> tunnel_domains_file;
    std::uint64_t auto_reload_interval = 86400;  // seconds
    std::vector<std::string> builtin_bypass_countries{"CN"};
    bool block_ads = false;
    std::optional<std::filesystem::path> ad_block_file;
    std::vector<std::string> bypass_networks;
    std::optional<std::filesystem::path> country_ips_file;

    static SplitTunnelConfig defaults() { return {}; }
    bool operator==(const SplitTunnelConfig&) const = default;
};

inline auto describe_record(record::type_tag<SplitTunnelConfig>) {
    using T = SplitTunnelConfig;
    using record::field;
    return record::define_record<T>(
        "SplitTunnelConfig", field("enabled", &T::enabled),
        field("bypassNetworksFile", &T::bypass_networks_file).alias("bypass_networks_file"),
        field("bypassDomainsFile", &T::bypass_domains_file).alias("bypass_domains_file"),
        field("tunnelNetworksFile", &T::tunnel_networks_file).alias("tunnel_networks_file"),
        field("tunnelDomainsFile", &T::tunnel_domains_file).alias("tunnel_domains_file"),
        field("autoReloadInterval", &T::auto_reload_interval).alias("auto_reload_interval"),
        field("builtinBypassCountries", &T::builtin_bypass_countries).alias("builtin_bypass_countries"),
        field("blockAds", &T::block_ads).alias("block_ads"),
        field("adBlockFile", &T::ad_block_file).alias("ad_block_file"),
        field("bypassNetworks", &T::bypass_networks).alias("bypass_networks"),
        field("countryIpsFile", &T::country_ips_file).alias("country_ips_file"));
}

// The destinations that one `[routing.<name>]` table sends to the server <name>.
struct RoutingRule {
    std::vector<std::string> domains;  // domain patterns
    std::vector<std::string> ips;      // networks, address/prefix-length
    bool operator==(const RoutingRule&) const = default;
};

inline auto describe_record(record::type_tag<RoutingRule>) {
    using T = RoutingRule;
    using record::field;
    return record::define_record<T>("RoutingRule", field("domains", &T::domains), field("ips", &T::ips));
}

}  // namespace nolt::split_tunnel
