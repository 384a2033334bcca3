#include "split_tunnel/builtin_domains.hpp"

#include "split_tunnel/builtin_data.hpp"
#include "split_tunnel/text.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace nolt::split_tunnel {
namespace {

using NameTable = std::unordered_set<std::string_view>;

const builtin_data::Country* find_country(std::string_view code) {
    const std::string upper = unicode_upper(code);
    for (std::size_t i = 0; i < builtin_data::kCountryCount; ++i)
        if (upper == builtin_data::kCountries[i].code) return &builtin_data::kCountries[i];
    return nullptr;
}

using CountryTexts = std::map<std::string, std::vector<std::string>, std::less<>>;

const CountryTexts& build_builtin_country_table() {
    static const CountryTexts table = [] {
        CountryTexts t;
        for (std::size_t i = 0; i < builtin_data::kCountryCount; ++i) {
            const auto& c = builtin_data::kCountries[i];
            auto& texts = t[c.code];
            texts.reserve(c.count);
            for (std::size_t k = 0; k < c.count; ++k) {
                const std::uint32_t n = c.ranges[k].network;
                texts.push_back(boost::asio::ip::address_v4(n).to_string() + "/" + std::to_string(c.ranges[k].prefix_len));
            }
        }
        return t;
    }();
    return table;
}

NameTable make_table(const char* const* names, std::size_t count) {
    NameTable t;
    t.reserve(count);
    for (std::size_t i = 0; i < count; ++i) t.insert(names[i]);
    return t;
}

const NameTable& builtin_ad_domains() {
    static const NameTable t = make_table(builtin_data::kAdDomains, builtin_data::kAdDomainsCount);
    return t;
}
const NameTable& builtin_china_domains() {
    static const NameTable t = make_table(builtin_data::kChinaDomains, builtin_data::kChinaDomainsCount);
    return t;
}
const NameTable& builtin_force_tunnel_domains() {
    static const NameTable t = make_table(builtin_data::kForceTunnelDomains, builtin_data::kForceTunnelDomainsCount);
    return t;
}

}  // namespace

std::optional<std::vector<std::string>> builtin_country_cidrs(std::string_view code) {
    const auto& table = build_builtin_country_table();
    auto it = table.find(unicode_upper(code));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// The ranges are sorted and disjoint, so the one range that can hold an address is the
// last one starting at or below it.
bool ips_in_builtin_country(std::span<const IpAddress> addresses, std::string_view code) {
    const builtin_data::Country* c = find_country(code);
    if (c == nullptr) return false;
    const auto* begin = c->ranges;
    const auto* end = c->ranges + c->count;
    for (const auto& a : addresses) {
        if (!a.is_v4()) continue;
        const std::uint32_t x = a.to_v4().to_uint();
        auto it = std::upper_bound(begin, end, x, [](std::uint32_t v, const builtin_data::Range& r) { return v < r.network; });
        if (it == begin) continue;
        --it;
        const std::uint32_t mask = it->prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - it->prefix_len);
        if ((x & mask) == it->network) return true;
    }
    return false;
}

bool is_builtin_ad_domain(std::string_view host) { return name_or_parent_in(builtin_ad_domains(), host); }
bool is_builtin_china_domain(std::string_view host) { return name_or_parent_in(builtin_china_domains(), host); }
bool is_builtin_force_tunnel_domain(std::string_view host) {
    return name_or_parent_in(builtin_force_tunnel_domains(), host);
}

std::size_t builtin_china_list_length() { return builtin_data::kChinaDomainsCount; }

}  // namespace nolt::split_tunnel
