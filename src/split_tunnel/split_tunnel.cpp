#include "split_tunnel/split_tunnel.hpp"

#include "platform/file.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"
#include "split_tunnel/builtin_domains.hpp"
#include "split_tunnel/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace nolt::split_tunnel {
NOLT_LOG_TARGET("nolt_split_tunnel::split_tunnel");

namespace {

constexpr const char* kReservedNetworks[] = {
    "192.168.0.0/16", "10.0.0.0/8",   "172.16.0.0/12", "127.0.0.0/8",     "169.254.0.0/16", "224.0.0.0/4",
    "240.0.0.0/4",    "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24",    "198.51.100.0/24", "203.0.113.0/24",
    "::1/128",        "fc00::/7",     "fe80::/10",     "ff00::/8",
};

awaitable<Result<std::string>> read_text(std::filesystem::path path, asio::thread_pool& blocking) {
    // Captured by reference: `path` lives in this frame until the read is done.
    auto text = co_await run_blocking(blocking, [&p = path] { return file::read_utf8(p, kRuleFileMaxBytes); });
    if (!text)
        co_return fail(Error(file::read_error_message(text.error(), kRuleFileMaxBytes, "a split-tunnel rule file")));
    co_return std::move(*text);
}

// Lines split at "\n", a "\r" before it dropped, each trimmed of Unicode white space.
template <typename F>
void for_each_line(std::string_view text, F f) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(trim_unicode(line));
        if (nl == text.size()) break;
        start = nl + 1;
    }
}

// The loaded name lists, tunnel before bypass; `lower` is the host lower-cased.
std::optional<RouteDecision> domain_list_verdict(const SplitTunnelRules& rules, std::string_view host,
                                                 std::string_view lower) {
    if (name_or_parent_in(rules.tunnel_domains, lower)) {
        NOLT_DEBUG("Host {} matches tunnel domain list", untrusted(host));
        return RouteDecision::Tunnel;
    }
    if (name_or_parent_in(rules.bypass_domains, lower)) {
        NOLT_DEBUG("Host {} matches bypass domain list", untrusted(host));
        return RouteDecision::Bypass;
    }
    return std::nullopt;
}

std::optional<RouteDecision> force_tunnel_verdict(std::string_view host) {
    if (!is_builtin_force_tunnel_domain(host)) return std::nullopt;
    NOLT_DEBUG("Host {} matches force tunnel domain list", untrusted(host));
    return RouteDecision::Tunnel;
}

}  // namespace

SplitTunnelRules SplitTunnelRules::empty() {
    SplitTunnelRules r;
    r.loaded_at = Clock::now();
    return r;
}

bool domain_set_matches(std::string_view name, const NameSet& set) {
    const std::string lower = unicode_lower(name);
    return name_or_parent_in(set, lower);
}

awaitable<Result<NameSet>> load_domain_file(std::filesystem::path path, asio::thread_pool& blocking) {
    NOLT_CO_TRY(std::string text, co_await read_text(std::move(path), blocking));
    NameSet set;
    for_each_line(text, [&](std::string_view line) {
        std::string name = unicode_lower(line);
        if (name.empty() || name.front() == '#') return;
        while (!name.empty() && name.back() == '.') name.pop_back();
        if (!name.empty()) set.insert(std::move(name));
    });
    co_return set;
}

awaitable<Result<std::vector<IpNetwork>>> load_network_file(std::filesystem::path path, asio::thread_pool& blocking) {
    NOLT_CO_TRY(std::string text, co_await read_text(std::move(path), blocking));
    std::vector<IpNetwork> out;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty() || line.front() == '#') return;
        auto n = parse_network(line);
        if (n) out.push_back(*n);
        else
            NOLT_WARN("Invalid CIDR '{}': {}", untrusted(line, kUntrustedLineBytes),
                      untrusted(n.error().one_line(), kUntrustedLineBytes));
    });
    co_return out;
}

awaitable<Result<std::vector<IpNetwork>>> load_country_ips_file(std::filesystem::path path,
                                                                std::vector<std::string> codes,
                                                                asio::thread_pool& blocking) {
    // A copy: the path is still named below when the file turns out to be of the wrong shape.
    NOLT_CO_TRY(std::string text, co_await read_text(path, blocking));
    std::vector<IpNetwork> out;
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    bool shaped = doc.is_object();
    if (shaped)
        for (const auto& [code, list] : doc.items()) {
            if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const auto& v) { return v.is_string(); }))
                shaped = false;
        }
    if (!shaped) {
        // Still no ranges, but a broken file says why, so a typo does not pass unnoticed.
        std::string why = "expected an object of arrays of network texts";
        if (doc.is_discarded()) {
            try {
                const auto again = nlohmann::json::parse(text);
                (void)again;
            } catch (const nlohmann::json::exception& e) {
                why = e.what();
            }
        }
        NOLT_WARN("Failed to parse country IPs file {}: {}", untrusted_path(path), untrusted(why, kUntrustedLineBytes));
        co_return out;
    }
    for (const auto& code : codes) {
        auto it = doc.find(code);
        if (it == doc.end()) continue;
        for (const auto& v : *it) {
            const auto& s = v.get_ref<const std::string&>();
            auto n = parse_network(s);
            if (n) out.push_back(*n);
            else
                NOLT_DEBUG("Invalid CIDR {} in {}: {}", untrusted(s, kUntrustedLineBytes), code,
                           untrusted(n.error().one_line(), kUntrustedLineBytes));
        }
    }
    co_return out;
}

awaitable<Result<SplitTunnelRules>> load_rules(SplitTunnelConfig config, asio::thread_pool& blocking) {
    SplitTunnelRules rules;
    rules.loaded_at = Clock::now();

    int loaded = 0, failed = 0;
    for (const char* text : kReservedNetworks) {
        auto n = parse_network(text);
        if (n) {
            rules.bypass_networks.insert(*n, true);
            ++loaded;
        } else {
            NOLT_DEBUG("Failed to parse default bypass network {}: {}", text, n.error().one_line());
            ++failed;
        }
    }
    NOLT_INFO("Loaded {} default bypass networks ({} failed)", loaded, failed);

    for (const auto& text : config.bypass_networks) {
        auto n = parse_network(text);
        if (n) {
            rules.bypass_networks.insert(*n, true);
            NOLT_DEBUG("Loaded inline bypass network: {}", text);
        } else {
            NOLT_WARN("Failed to parse inline bypass network {}: {}", text, n.error().one_line());
        }
    }

    if (config.country_ips_file) {
        const auto& path = *config.country_ips_file;
        auto nets = co_await load_country_ips_file(path, config.builtin_bypass_countries, blocking);
        if (nets) {
            for (const auto& n : *nets) rules.bypass_networks.insert(n, true);
            NOLT_INFO("Loaded {} bypass IPs from country_ips_file {}", nets->size(), untrusted_path(path));
        } else {
            NOLT_WARN("Failed to load country IPs from {}: {}", untrusted_path(path), nets.error().one_line());
        }
    } else {
        for (const auto& code : config.builtin_bypass_countries) {
            auto list = builtin_country_cidrs(code);
            if (!list) {
                NOLT_WARN("Unknown country code for built-in IPs: {}", code);
                continue;
            }
            int ok = 0, bad = 0;
            for (const auto& text : *list) {
                auto n = parse_network(text);
                if (n) {
                    rules.bypass_networks.insert(*n, true);
                    ++ok;
                } else {
                    NOLT_DEBUG("Failed to parse built-in IP {} for {}: {}", text, code, n.error().one_line());
                    ++bad;
                }
            }
            NOLT_INFO("Loaded {} built-in {} IP ranges ({} failed)", ok, code, bad);
        }
    }

    auto network_step = [&](const std::optional<std::filesystem::path>& path, NetworkTable& table,
                            const char* kind) -> awaitable<void> {
        if (!path) co_return;
        auto nets = co_await load_network_file(*path, blocking);
        if (!nets) {
            NOLT_WARN("Failed to load {} from {}: {}", kind, untrusted_path(*path), nets.error().one_line());
            co_return;
        }
        for (const auto& n : *nets) table.insert(n, true);
        NOLT_INFO("Loaded {} {} from {}", nets->size(), kind, untrusted_path(*path));
    };
    auto domain_step = [&](const std::optional<std::filesystem::path>& path, NameSet& set,
                           const char* kind) -> awaitable<void> {
        if (!path) co_return;
        auto names = co_await load_domain_file(*path, blocking);
        if (!names) {
            NOLT_WARN("Failed to load {} from {}: {}", kind, untrusted_path(*path), names.error().one_line());
            co_return;
        }
        const std::size_t count = names->size();
        for (auto& n : *names) set.insert(n);
        NOLT_INFO("Loaded {} {} from {}", count, kind, untrusted_path(*path));
    };
    co_await network_step(config.bypass_networks_file, rules.bypass_networks, "bypass networks");
    co_await domain_step(config.bypass_domains_file, rules.bypass_domains, "bypass domains");
    co_await network_step(config.tunnel_networks_file, rules.tunnel_networks, "tunnel networks");
    co_await domain_step(config.tunnel_domains_file, rules.tunnel_domains, "tunnel domains");
    co_await domain_step(config.ad_block_file, rules.block_domains, "ad-block domains");

    const bool cn = std::find(config.builtin_bypass_countries.begin(), config.builtin_bypass_countries.end(), "CN") !=
                    config.builtin_bypass_countries.end();
    NOLT_INFO(
        "Split tunnel rules loaded: {} bypass networks, {} bypass domains ({} built-in CN), {} tunnel networks, {} tunnel "
        "domains, {} block domains",
        rules.bypass_networks.size(), rules.bypass_domains.size(), cn ? builtin_china_list_length() : 0,
        rules.tunnel_networks.size(), rules.tunnel_domains.size(), rules.block_domains.size());
    co_return rules;
}

awaitable<Result<std::shared_ptr<SplitTunnel>>> SplitTunnel::create(SplitTunnelConfig config,
                                                                    std::shared_ptr<DnsResolver> resolver,
                                                                    asio::thread_pool& blocking) {
    SplitTunnelRules rules = SplitTunnelRules::empty();
    if (config.enabled) {
        NOLT_CO_TRY(rules, co_await load_rules(config, blocking));
    }
    auto slot = std::make_shared<RulesSlot>(std::move(rules));
    if (config.enabled && config.auto_reload_interval > 0) {
        spawn(co_await asio::this_coro::executor,
              auto_reload_loop(config, slot, std::chrono::seconds(config.auto_reload_interval), blocking),
              "split_tunnel_reload");
    }
    co_return std::make_shared<SplitTunnel>(std::move(config), std::move(slot), std::move(resolver));
}

std::shared_ptr<SplitTunnel> SplitTunnel::disabled() {
    return std::make_shared<SplitTunnel>(SplitTunnelConfig::defaults(),
                                         std::make_shared<RulesSlot>(SplitTunnelRules::empty()),
                                         std::make_shared<DnsResolver>(true, 300, 1000, false, true,
                                                                       std::vector<UdpEndpoint>{}));
}

std::optional<RouteDecision> SplitTunnel::decide_host_by_name(std::string_view host) const {
    if (!config_.enabled) return RouteDecision::Tunnel;
    {
        // A verdict is taken for every query and never re-entered on one thread: the
        // lower-cased name reuses one buffer instead of allocating each time.
        thread_local std::string lower;
        unicode_lower_into(host, lower);
        const auto rules = rules_->read();
        if (config_.block_ads && (name_or_parent_in(rules->block_domains, lower) || is_builtin_ad_domain(host))) {
            NOLT_DEBUG("Host {} matches ad/tracker domain list - blocking", untrusted(host));
            return RouteDecision::Block;
        }
        if (auto v = domain_list_verdict(*rules, host, lower)) return v;
    }
    if (auto v = force_tunnel_verdict(host)) return v;
    const auto& codes = config_.builtin_bypass_countries;
    if (std::find(codes.begin(), codes.end(), "CN") == codes.end()) return RouteDecision::Tunnel;
    if (!is_builtin_china_domain(host)) return RouteDecision::Tunnel;
    return std::nullopt;
}

awaitable<RouteDecision> SplitTunnel::decide_host(std::string host) const {
    if (auto v = decide_host_by_name(host)) co_return *v;
    NOLT_DEBUG("Host {} matches built-in China domain list, validating IPs", untrusted(host));
    auto addrs = co_await resolve_host(host);
    if (!addrs) {
        NOLT_DEBUG("Host {} DNS resolution failed, routing through tunnel", untrusted(host));
        co_return RouteDecision::Tunnel;
    }
    if (ips_in_builtin_country(*addrs, "CN")) {
        NOLT_DEBUG("Host {} resolved IPs are in China, bypassing", untrusted(host));
        co_return RouteDecision::Bypass;
    }
    NOLT_DEBUG("Host {} resolved IPs not in China, routing through tunnel", untrusted(host));
    co_return RouteDecision::Tunnel;
}

awaitable<RouteDecision> SplitTunnel::decide_resolved(std::string host, std::vector<IpAddress> addresses) const {
    if (!config_.enabled) co_return RouteDecision::Tunnel;
    const auto rules = rules_->read();
    const std::string lower = unicode_lower(host);
    if (auto v = domain_list_verdict(*rules, host, lower)) co_return *v;
    if (auto v = force_tunnel_verdict(host)) co_return *v;
    for (const auto& a : addresses)
        if (rules->tunnel_networks.contains(a)) {
            NOLT_DEBUG("IP {} matches tunnel network list", a.to_string());
            co_return RouteDecision::Tunnel;
        }
    for (const auto& a : addresses)
        if (rules->bypass_networks.contains(a)) {
            NOLT_DEBUG("IP {} matches bypass network list", a.to_string());
            co_return RouteDecision::Bypass;
        }
    co_return RouteDecision::Tunnel;
}

awaitable<std::optional<std::vector<IpAddress>>> SplitTunnel::resolve_host(std::string host) const {
    auto r = co_await resolver_->resolve(host, 0);
    if (!r) {
        NOLT_DEBUG("Failed to resolve {}: {}", untrusted(host), untrusted(r.error().one_line()));
        co_return std::nullopt;
    }
    std::vector<IpAddress> out;
    for (const auto& e : *r) out.push_back(e.address());
    co_return out;
}

RuleStats SplitTunnel::stats() const {
    const auto rules = rules_->read();
    return RuleStats{rules->bypass_networks.size(), rules->bypass_domains.size(), rules->tunnel_networks.size(),
                     rules->tunnel_domains.size(), rules->loaded_at};
}

awaitable<void> auto_reload_loop(SplitTunnelConfig config, std::shared_ptr<RulesSlot> rules,
                                 std::chrono::seconds period, asio::thread_pool& blocking) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(use_awaitable);
        next += period;
        NOLT_DEBUG("Auto-reloading split tunnel configuration...");
        auto loaded = co_await load_rules(config, blocking);
        if (!loaded) {
            NOLT_WARN("Failed to auto-reload split tunnel configuration: {}", loaded.error().one_line());
            continue;
        }
        rules->replace(std::move(*loaded));
        NOLT_DEBUG("Split tunnel configuration auto-reloaded successfully");
    }
}

}  // namespace nolt::split_tunnel
