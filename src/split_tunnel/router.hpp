#pragma once
// The multi-server routing table: which configured server a destination leaves through,
// from the `[routing.<name>]` sections. Built once, read without a lock.
#include "common/result.hpp"
#include "split_tunnel/config.hpp"
#include "split_tunnel/network.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolt::split_tunnel {

struct DomainPattern {
    enum class Kind { Domain = 0, Wildcard = 1, Exact = 2 };
    Kind kind = Kind::Domain;
    std::string text;  // ASCII lower case, no "*." and no trailing dots

    static Result<DomainPattern> parse(std::string_view written);
    // `name` normalised as server_for does.
    bool matches(std::string_view name) const;
    std::pair<int, std::size_t> sort_key() const { return {static_cast<int>(kind), text.size()}; }
    bool operator==(const DomainPattern&) const = default;
};

Result<IpNetwork> parse_ip_rule(std::string_view written);

class RoutingTable {
public:
    // Sections are visited in name order.
    static Result<RoutingTable> build(const std::vector<std::string>& server_names,
                                      const std::map<std::string, RoutingRule>& rules);
    const std::string& server_for(std::string_view host) const;
    std::pair<std::size_t, std::uint64_t> rule_counts() const { return {domain_rules_.size(), ip_rule_count_}; }

private:
    std::vector<std::pair<DomainPattern, std::string>> domain_rules_;
    PrefixTable<std::string> ip_rules_;
    std::uint64_t ip_rule_count_ = 0;
    std::string default_server_ = "default";
};

}  // namespace nolt::split_tunnel
