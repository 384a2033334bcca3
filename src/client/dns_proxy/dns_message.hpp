#pragma once
// The local DNS proxy's messages: reading a client's query and building the A,
// name-error and server-failure replies. Every read is bounds-checked.
#include "common/result.hpp"
#include "core/protocol/message.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nolt::client {

struct ParsedDnsQuery {
    std::uint16_t id = 0;
    std::string name;  // labels joined with ".", case as received, "" for the root
    std::uint16_t qtype = 0;
};

// Errors: "DNS query too short ({} bytes)", "Truncated DNS QNAME", "DNS pointer compression
// unsupported in client queries", "DNS label extends beyond packet", "Invalid UTF-8 in DNS
// label", "Truncated DNS QTYPE/QCLASS", and for names the wire cannot carry "DNS label too
// long ({} bytes)" and "DNS name too long ({} bytes)".
Result<ParsedDnsQuery> parse_dns_query(std::span<const std::uint8_t> datagram);
// The same into `out`, whose name keeps its room from one query to the next.
Status parse_dns_query_into(std::span<const std::uint8_t> datagram, ParsedDnsQuery& out);

// The header's QR bit is set: the datagram is a response, not a question.
bool is_dns_response(std::span<const std::uint8_t> datagram);

// Just past QTYPE and QCLASS of the name at `start`, never past the message's end.
std::size_t question_end_offset(std::span<const std::uint8_t> msg, std::size_t start);

std::vector<std::uint8_t> build_a_response(std::span<const std::uint8_t> query, std::uint16_t id,
                                           const core::DnsResponse& response);
// The same answer into `out` (cleared; its room kept) from addresses of either family, of
// which the IPv4 ones answer: a cached answer needs no copy of its addresses.
void build_a_response_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> query, std::uint16_t id,
                           std::span<const boost::asio::ip::address> addresses, std::uint32_t ttl);
std::vector<std::uint8_t> build_nxdomain_response(std::span<const std::uint8_t> query, std::uint16_t id);
std::vector<std::uint8_t> build_servfail_response(std::span<const std::uint8_t> query, std::uint16_t id);

// A reply answers this query: same id and the same first question (name compared
// without regard to ASCII case, as resolvers may echo it in another case).
bool reply_matches_query(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply);

// The WebSocket path of the DNS tunnel from the server's path: trailing "/" removed, then
// one final "/mux" or else "/tun", then "/dns".
std::string dns_path_for(std::string_view server_path);

}  // namespace nolt::client
