#pragma once
// The built-in lists: IPv4 networks of six countries, and three name sets (ads and
// trackers, services in mainland China, names that always use the tunnel). Each table is
// built once on first use and read without a lock afterwards.
#include "split_tunnel/network.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::split_tunnel {

// The country's network texts in ascending order; the code is compared after Unicode
// upper-casing, so "tw" finds "TW".
std::optional<std::vector<std::string>> builtin_country_cidrs(std::string_view code);
// True when any address lies in one of the country's networks.
bool ips_in_builtin_country(std::span<const IpAddress> addresses, std::string_view code);

// The name as given, or a parent of it by whole labels, is on the set (no case change).
bool is_builtin_ad_domain(std::string_view host);
bool is_builtin_china_domain(std::string_view host);
bool is_builtin_force_tunnel_domain(std::string_view host);

// Entries in the list the China set is built from (repeats included).
std::size_t builtin_china_list_length();

}  // namespace nolt::split_tunnel
