#include "split_tunnel/router.hpp"

#include "split_tunnel/text.hpp"

#include <algorithm>
#include <set>

namespace nolt::split_tunnel {
namespace {

bool below(std::string_view name, std::string_view parent) {
    return name.size() > parent.size() + 1 && name.ends_with(parent) && name[name.size() - parent.size() - 1] == '.';
}

}  // namespace

Result<DomainPattern> DomainPattern::parse(std::string_view written) {
    const std::string_view t = trim_unicode(written);
    std::string_view s = t;
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    if (s.empty()) return fail(Error("empty domain pattern"));
    if (s.starts_with("*.")) {
        const std::string_view rest = s.substr(2);
        if (rest.find('*') != std::string_view::npos) return fail(Error("wildcard must be leading '*.<parent>'"));
        return DomainPattern{Kind::Wildcard, ascii_lower(rest)};
    }
    if (s.find('*') != std::string_view::npos)
        return fail(Error("wildcards other than leading '*.' are not supported"));
    return DomainPattern{t.ends_with('.') ? Kind::Exact : Kind::Domain, ascii_lower(s)};
}

bool DomainPattern::matches(std::string_view name) const {
    switch (kind) {
        case Kind::Exact: return name == text;
        case Kind::Wildcard: return below(name, text);
        case Kind::Domain: return name == text || below(name, text);
    }
    return false;
}

Result<IpNetwork> parse_ip_rule(std::string_view written) {
    const std::string_view t = trim_unicode(written);
    if (auto n = parse_network(t)) return *n;
    if (auto a = parse_ip(t)) return IpNetwork{*a, static_cast<std::uint8_t>(a->is_v4() ? 32 : 128)};
    return fail(Error("invalid IP address syntax").context(fmt::format("not an IP or CIDR: '{}'", t)));
}

Result<RoutingTable> RoutingTable::build(const std::vector<std::string>& server_names,
                                         const std::map<std::string, RoutingRule>& rules) {
    const std::set<std::string> names(server_names.begin(), server_names.end());
    RoutingTable table;
    for (const auto& [section, rule] : rules) {
        if (section == "default")
            return fail(make_error(
                "[routing.{}] is redundant \u2014 every unmatched flow already goes to the default server", section));
        if (!names.contains(section))
            return fail(make_error("[routing.{}] references unknown server; declare it with [[server]] name = \"{}\"",
                                   section, section));
        for (const auto& d : rule.domains) {
            auto p = DomainPattern::parse(d);
            if (!p)
                return fail(std::move(p).error().context(fmt::format("invalid domain pattern '{}' in [routing.{}]", d, section)));
            table.domain_rules_.emplace_back(std::move(*p), section);
        }
        for (const auto& text : rule.ips) {
            auto n = parse_ip_rule(text);
            if (!n) return fail(std::move(n).error().context(fmt::format("invalid IP/CIDR '{}' in [routing.{}]", text, section)));
            table.ip_rules_.insert(*n, section);
            ++table.ip_rule_count_;
        }
    }
    std::stable_sort(table.domain_rules_.begin(), table.domain_rules_.end(),
                     [](const auto& a, const auto& b) { return a.first.sort_key() > b.first.sort_key(); });
    return table;
}

const std::string& RoutingTable::server_for(std::string_view host) const {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::string name = ascii_lower(host);
    for (const auto& [pattern, server] : domain_rules_)
        if (pattern.matches(name)) return server;
    if (auto a = parse_ip(name))
        if (const std::string* server = ip_rules_.longest_match(*a)) return *server;
    return default_server_;
}

}  // namespace nolt::split_tunnel
