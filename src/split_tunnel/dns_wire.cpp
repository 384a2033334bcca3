#include "split_tunnel/dns_wire.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include <limits>

namespace nolt::split_tunnel {
namespace {

std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t at) { return std::uint16_t(m[at] << 8 | m[at + 1]); }
std::uint32_t be32(std::span<const std::uint8_t> m, std::size_t at) {
    return std::uint32_t(m[at]) << 24 | std::uint32_t(m[at + 1]) << 16 | std::uint32_t(m[at + 2]) << 8 | m[at + 3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

}  // namespace

Result<std::vector<std::uint8_t>> build_dns_a_query(std::string_view name, std::uint16_t id) {
    std::vector<std::uint8_t> out;
    out.reserve(512);
    put16(out, id);
    put16(out, 0x0100);
    put16(out, 1);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    std::size_t encoded = 1;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
        if (label.size() > 63) return fail(make_error("DNS label too long ({} bytes)", label.size()));
        encoded += label.size() + 1;
        out.push_back(std::uint8_t(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (encoded > 255) return fail(make_error("DNS name too long ({} bytes)", encoded));
    out.push_back(0);
    put16(out, 1);
    put16(out, 1);
    return out;
}

Result<std::size_t> skip_dns_name(std::span<const std::uint8_t> msg, std::size_t pos) {
    while (pos < msg.size()) {
        const std::uint8_t b = msg[pos];
        if (b == 0) return pos + 1;
        if (b >= 0xc0) return pos + 2;
        pos += std::size_t(b) + 1;
    }
    return fail(Error("Truncated DNS name"));
}

Result<DnsAnswer> parse_dns_a_response(std::span<const std::uint8_t> msg, std::uint16_t expected_id) {
    if (msg.size() < 12) return fail(make_error("DNS response too short ({} bytes)", msg.size()));
    const std::uint16_t id = be16(msg, 0);
    if (id != expected_id) return fail(make_error("DNS TXID mismatch: expected {}, got {}", expected_id, id));
    const std::uint16_t flags = be16(msg, 2);
    if (!(flags & 0x8000)) return fail(Error("DNS response QR bit not set"));
    if (flags & 0x000f) return fail(make_error("DNS response error: RCODE={}", flags & 0x000f));
    const std::uint16_t qdcount = be16(msg, 4);
    const std::uint16_t ancount = be16(msg, 6);
    std::size_t pos = 12;
    for (unsigned i = 0; i < qdcount; ++i) {
        NOLT_TRY(pos, skip_dns_name(msg, pos));
        pos += 4;
    }
    DnsAnswer answer;
    std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
    for (unsigned i = 0; i < ancount; ++i) {
        NOLT_TRY(pos, skip_dns_name(msg, pos));
        if (pos > msg.size() || msg.size() - pos < 10) break;
        const std::uint16_t type = be16(msg, pos);
        const std::uint32_t ttl = be32(msg, pos + 4);
        const std::uint16_t rdlength = be16(msg, pos + 8);
        const std::size_t data = pos + 10;
        if (type == 1 && rdlength == 4 && data + 4 <= msg.size()) {
            answer.addresses.push_back(boost::asio::ip::address_v4(be32(msg, data)));
            if (ttl < lowest) lowest = ttl;
        }
        pos = data + rdlength;
    }
    if (answer.addresses.empty()) return fail(Error("No A records in DNS response"));
    answer.ttl = lowest > kMaxAnswerTtl ? kMaxAnswerTtl : lowest;
    return answer;
}

}  // namespace nolt::split_tunnel
