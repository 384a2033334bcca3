#pragma once
// The resolver's DNS messages: an A query of class IN, and the checks and reading of its
// answer. Every read of a message is bounds-checked.
#include "common/result.hpp"
#include "split_tunnel/network.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nolt::split_tunnel {

inline constexpr std::uint32_t kMaxAnswerTtl = 14400;

struct DnsAnswer {
    std::vector<IpAddress> addresses;  // IPv4, in answer order
    std::uint32_t ttl = 0;             // lowest A TTL, at most kMaxAnswerTtl
};

// Refuses names the wire cannot carry: a label over 63 bytes, or over 255 bytes encoded.
Result<std::vector<std::uint8_t>> build_dns_a_query(std::string_view name, std::uint16_t id);
Result<DnsAnswer> parse_dns_a_response(std::span<const std::uint8_t> msg, std::uint16_t expected_id);
// The position just after the name at `pos`; a compression pointer ends it (not followed).
Result<std::size_t> skip_dns_name(std::span<const std::uint8_t> msg, std::size_t pos);

}  // namespace nolt::split_tunnel
