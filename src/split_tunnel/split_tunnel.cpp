#include "split_tunnel/split_tunnel.hpp"

#include "platform/file.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"
#include "common/utf8.hpp"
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

// Ends a load that was asked to stop, from wherever it is; caught where the load began.
struct LoadStopped {};

// Between two looks at the stop request a load works through at most this many lines (or
// other entries) or this many bytes: a few milliseconds of work, however the list is made.
constexpr std::size_t kLinesPerLook = 4096;
constexpr std::size_t kBytesPerLook = std::size_t{256} << 10;

class StopCheck {
public:
    explicit StopCheck(const StopRequested& stop) : stop_(stop) {}
    // One entry of `bytes` bytes done.
    void step(std::size_t bytes = 0) {
        ++lines_;
        bytes_ += bytes;
        if (lines_ >= kLinesPerLook || bytes_ >= kBytesPerLook) look();
    }
    // Throws LoadStopped once a stop has been asked for.
    void look() {
        lines_ = bytes_ = 0;
        if (stop_ && stop_()) throw LoadStopped{};
    }

private:
    const StopRequested& stop_;
    std::size_t lines_ = 0, bytes_ = 0;
};

// The per-entry warnings of one input at one load: the first kLineWarningsShown go out, the
// rest are only counted, for one line at the end, so that no input makes a load log more
// than a few kilobytes.
class EntryWarnings {
public:
    // Whether this entry's line goes out.
    bool take() {
        if (shown_ < kLineWarningsShown) {
            ++shown_;
            return true;
        }
        ++more_;
        return false;
    }
    // The line that counts the rest, at the level of the entries' own.
    void report_rest(spdlog::level::level_enum level, std::string_view input) const {
        if (more_ > 0)
            NOLT_LOG(level, "Skipped {} more invalid entries in {} (the first {} are shown above)", more_, input,
                     kLineWarningsShown);
    }

private:
    std::size_t shown_ = 0, more_ = 0;
};

// The file's text, which must be UTF-8. Checked a piece at a time with a look at the stop
// between pieces: a list at its cap takes a while to check.
Result<std::string> read_text(const std::filesystem::path& path, StopCheck& check) {
    auto text = file::read_all(path, kRuleFileMaxBytes);
    auto refused = [](std::error_code code) {
        return fail(Error(file::read_error_message(code, kRuleFileMaxBytes, "a split-tunnel rule file")));
    };
    if (!text) return refused(text.error());
    check.look();
    // Each piece ends where a character starts, so a valid text is valid piece by piece; and
    // pieces that are valid make a valid whole.
    for (std::string_view rest = *text; !rest.empty();) {
        std::size_t piece = utf8::prefix_length(rest, kBytesPerLook);
        if (piece == 0) piece = std::min(rest.size(), kBytesPerLook);
        if (!utf8::is_valid(rest.substr(0, piece))) return refused(file::not_utf8_error());
        rest.remove_prefix(piece);
        check.look();
    }
    return std::move(*text);
}

// Lines split at "\n", a "\r" before it dropped, each trimmed of Unicode white space.
template <typename F>
void for_each_line(std::string_view text, StopCheck& check, F f) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(start, nl - start);
        check.step(line.size());
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(trim_unicode(line));
        if (nl == text.size()) break;
        start = nl + 1;
    }
}

// The names of a list file, lower-cased, added to `set`; how many the file named.
Result<std::size_t> load_domain_file(const std::filesystem::path& path, NameSet& set, StopCheck& check) {
    NOLT_TRY(std::string text, read_text(path, check));
    const std::size_t before = set.size();
    std::string name;
    for_each_line(text, check, [&](std::string_view line) {
        unicode_lower_into(line, name);
        if (name.empty() || name.front() == '#') return;
        while (!name.empty() && name.back() == '.') name.pop_back();
        if (!name.empty()) set.insert(name);
    });
    return set.size() - before;
}

// The networks of a list file added to `table`; how many valid lines it has.
Result<std::size_t> load_network_file(const std::filesystem::path& path, NetworkTable& table, StopCheck& check) {
    NOLT_TRY(std::string text, read_text(path, check));
    std::size_t count = 0;
    EntryWarnings warnings;
    for_each_line(text, check, [&](std::string_view line) {
        if (line.empty() || line.front() == '#') return;
        auto n = parse_network(line);
        if (n) {
            table.insert(*n, true);
            ++count;
        } else if (warnings.take()) {
            NOLT_WARN("Invalid CIDR '{}': {}", untrusted(line, kUntrustedLineBytes),
                      untrusted(n.error().one_line(), kUntrustedLineBytes));
        }
    });
    warnings.report_rest(spdlog::level::warn, escape_untrusted_path(path));
    return count;
}

// The ranges of `codes` in a country file added to `table`; how many. A file of the wrong
// shape adds none, and says why.
Result<std::size_t> load_country_ips_file(const std::filesystem::path& path, const std::vector<std::string>& codes,
                                          NetworkTable& table, StopCheck& check) {
    NOLT_TRY(std::string text, read_text(path, check));
    nlohmann::json doc;
    bool shaped = false;
    std::string why = "expected an object of arrays of network texts";
    {
        // The parser asks at every value whether to keep it: where the stop is looked at.
        const nlohmann::json::parser_callback_t looking = [&](int, nlohmann::json::parse_event_t, nlohmann::json&) {
            check.step();
            return true;
        };
        try {
            doc = nlohmann::json::parse(text, looking);
            shaped = doc.is_object();
        } catch (const nlohmann::json::exception& e) {
            // Still no ranges, but a broken file says why, so a typo does not pass unnoticed.
            why = e.what();
        }
    }
    if (shaped)
        for (const auto& [code, list] : doc.items()) {
            check.step();
            if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const auto& v) { return v.is_string(); }))
                shaped = false;
        }
    if (!shaped) {
        NOLT_WARN("Failed to parse country IPs file {}: {}", untrusted_path(path), untrusted(why, kUntrustedLineBytes));
        return 0;
    }
    std::size_t count = 0;
    EntryWarnings warnings;
    for (const auto& code : codes) {
        auto it = doc.find(code);
        if (it == doc.end()) continue;
        for (const auto& v : *it) {
            check.step();
            const auto& s = v.get_ref<const std::string&>();
            auto n = parse_network(s);
            if (n) {
                table.insert(*n, true);
                ++count;
            } else if (warnings.take()) {
                NOLT_DEBUG("Invalid CIDR {} in {}: {}", untrusted(s, kUntrustedLineBytes), code,
                           untrusted(n.error().one_line(), kUntrustedLineBytes));
            }
        }
    }
    warnings.report_rest(spdlog::level::debug, escape_untrusted_path(path));
    return count;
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

namespace {

SplitTunnelRules load_rules_checked(const SplitTunnelConfig& config, StopCheck& check) {
    SplitTunnelRules rules;
    rules.loaded_at = Clock::now();
    check.look();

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

    EntryWarnings inline_warnings;
    for (const auto& text : config.bypass_networks) {
        check.step(text.size());
        auto n = parse_network(text);
        if (n) {
            rules.bypass_networks.insert(*n, true);
            NOLT_DEBUG("Loaded inline bypass network: {}", text);
        } else if (inline_warnings.take()) {
            NOLT_WARN("Failed to parse inline bypass network {}: {}", text, n.error().one_line());
        }
    }
    inline_warnings.report_rest(spdlog::level::warn, "bypass_networks");

    if (config.country_ips_file) {
        const auto& path = *config.country_ips_file;
        auto nets = load_country_ips_file(path, config.builtin_bypass_countries, rules.bypass_networks, check);
        if (nets) {
            NOLT_INFO("Loaded {} bypass IPs from country_ips_file {}", *nets, untrusted_path(path));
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
                check.step();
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

    auto network_step = [&](const std::optional<std::filesystem::path>& path, NetworkTable& table, const char* kind) {
        if (!path) return;
        auto nets = load_network_file(*path, table, check);
        if (!nets) {
            NOLT_WARN("Failed to load {} from {}: {}", kind, untrusted_path(*path), nets.error().one_line());
            return;
        }
        NOLT_INFO("Loaded {} {} from {}", *nets, kind, untrusted_path(*path));
    };
    auto domain_step = [&](const std::optional<std::filesystem::path>& path, NameSet& set, const char* kind) {
        if (!path) return;
        auto names = load_domain_file(*path, set, check);
        if (!names) {
            NOLT_WARN("Failed to load {} from {}: {}", kind, untrusted_path(*path), names.error().one_line());
            return;
        }
        NOLT_INFO("Loaded {} {} from {}", *names, kind, untrusted_path(*path));
    };
    network_step(config.bypass_networks_file, rules.bypass_networks, "bypass networks");
    domain_step(config.bypass_domains_file, rules.bypass_domains, "bypass domains");
    network_step(config.tunnel_networks_file, rules.tunnel_networks, "tunnel networks");
    domain_step(config.tunnel_domains_file, rules.tunnel_domains, "tunnel domains");
    domain_step(config.ad_block_file, rules.block_domains, "ad-block domains");
    check.look();

    const bool cn = std::find(config.builtin_bypass_countries.begin(), config.builtin_bypass_countries.end(), "CN") !=
                    config.builtin_bypass_countries.end();
    NOLT_INFO(
        "Split tunnel rules loaded: {} bypass networks, {} bypass domains ({} built-in CN), {} tunnel networks, {} tunnel "
        "domains, {} block domains",
        rules.bypass_networks.size(), rules.bypass_domains.size(), cn ? builtin_china_list_length() : 0,
        rules.tunnel_networks.size(), rules.tunnel_domains.size(), rules.block_domains.size());
    return rules;
}

}  // namespace

Result<SplitTunnelRules> load_rules_blocking(const SplitTunnelConfig& config, const StopRequested& stop) {
    StopCheck check(stop);
    try {
        return load_rules_checked(config, check);
    } catch (const LoadStopped&) {
        // What was built so far goes here, on this thread.
        return fail(Error(std::string(kLoadStoppedText)));
    }
}

awaitable<Result<SplitTunnelRules>> load_rules(SplitTunnelConfig config, asio::thread_pool& blocking,
                                               StopRequested stop) {
    co_return co_await run_blocking(blocking, [&config, &stop] { return load_rules_blocking(config, stop); });
}

awaitable<Result<std::shared_ptr<SplitTunnel>>> SplitTunnel::create(SplitTunnelConfig config,
                                                                    std::shared_ptr<DnsResolver> resolver,
                                                                    asio::thread_pool& blocking,
                                                                    StopRequested stop) {
    SplitTunnelRules rules = SplitTunnelRules::empty();
    if (config.enabled) {
        NOLT_CO_TRY(rules, co_await load_rules(config, blocking, stop));
    }
    auto slot = std::make_shared<RulesSlot>(std::move(rules));
    if (config.enabled && config.auto_reload_interval > 0) {
        spawn(co_await asio::this_coro::executor,
              auto_reload_loop(config, slot, std::chrono::seconds(config.auto_reload_interval), blocking, stop),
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
                                 std::chrono::seconds period, asio::thread_pool& blocking, StopRequested stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(use_awaitable);
        next += period;
        NOLT_DEBUG("Auto-reloading split tunnel configuration...");
        // The tables replaced go on the pool too, unless a verdict still holds them.
        auto reload = [&config, &rules, &stop]() -> Status {
            NOLT_TRY(SplitTunnelRules loaded, load_rules_blocking(config, stop));
            rules->replace(std::move(loaded));
            return {};
        };
        if (auto reloaded = co_await run_blocking(blocking, reload); !reloaded) {
            if (stop && stop()) co_return;
            NOLT_WARN("Failed to auto-reload split tunnel configuration: {}", reloaded.error().one_line());
            continue;
        }
        NOLT_DEBUG("Split tunnel configuration auto-reloaded successfully");
    }
}

}  // namespace nolt::split_tunnel
