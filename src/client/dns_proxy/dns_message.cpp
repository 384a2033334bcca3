#include "client/dns_proxy/dns_message.hpp"

#include "common/utf8.hpp"

#include <algorithm>

namespace nolt::client {
namespace {

constexpr std::uint32_t kMinReplyTtl = 30;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

void header(std::vector<std::uint8_t>& out, std::uint16_t id, std::uint16_t flags, std::uint16_t ancount) {
    put16(out, id);
    put16(out, flags);
    put16(out, 1);
    put16(out, ancount);
    put16(out, 0);
    put16(out, 0);
}

void question(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> query) {
    const std::size_t end = question_end_offset(query, 12);
    if (end > 12) out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(end));
}

std::vector<std::uint8_t> error_reply(std::span<const std::uint8_t> query, std::uint16_t id, std::uint16_t flags) {
    std::vector<std::uint8_t> out;
    out.reserve(64);
    header(out, id, flags, 0);
    question(out, query);
    return out;
}

// An A answer of `n` records, `each` handing every IPv4 address to the function it is
// given; the TTL has the reply floor applied.
template <typename Each>
void a_response(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> query, std::uint16_t id, std::size_t n,
                std::uint32_t ttl, Each each) {
    ttl = std::max(ttl, kMinReplyTtl);
    out.reserve(64 + 16 * n);
    header(out, id, 0x8180, std::uint16_t(n));
    question(out, query);
    each([&](const boost::asio::ip::address_v4& a) {
        const auto b = a.to_bytes();
        const std::uint8_t rec[] = {0xc0, 0x0c, 0, 1, 0, 1, std::uint8_t(ttl >> 24), std::uint8_t(ttl >> 16),
                                    std::uint8_t(ttl >> 8), std::uint8_t(ttl), 0, 4, b[0], b[1], b[2], b[3]};
        out.insert(out.end(), std::begin(rec), std::end(rec));
    });
}

}  // namespace

bool is_dns_response(std::span<const std::uint8_t> d) { return d.size() > 2 && (d[2] & 0x80) != 0; }

Result<ParsedDnsQuery> parse_dns_query(std::span<const std::uint8_t> d) {
    ParsedDnsQuery q;
    NOLT_TRY_VOID(parse_dns_query_into(d, q));
    return q;
}

Status parse_dns_query_into(std::span<const std::uint8_t> d, ParsedDnsQuery& q) {
    if (d.size() < 17) return fail(make_error("DNS query too short ({} bytes)", d.size()));
    q.name.clear();
    q.id = std::uint16_t(d[0] << 8 | d[1]);
    std::size_t pos = 12;
    std::size_t encoded = 1;
    for (;;) {
        if (pos >= d.size()) return fail(Error("Truncated DNS QNAME"));
        const std::uint8_t len = d[pos];
        if (len == 0) {
            ++pos;
            if (d.size() - pos < 4) return fail(Error("Truncated DNS QTYPE/QCLASS"));
            q.qtype = std::uint16_t(d[pos] << 8 | d[pos + 1]);
            return {};
        }
        if (len >= 0xc0) return fail(Error("DNS pointer compression unsupported in client queries"));
        if (std::size_t(len) > d.size() - pos - 1) return fail(Error("DNS label extends beyond packet"));
        if (len > 63) return fail(make_error("DNS label too long ({} bytes)", len));
        encoded += std::size_t(len) + 1;
        if (encoded > 255) return fail(make_error("DNS name too long ({} bytes)", encoded));
        const auto label = d.subspan(pos + 1, len);
        if (utf8::first_error(label)) return fail(Error("Invalid UTF-8 in DNS label"));
        if (!q.name.empty() || pos != 12) q.name.push_back('.');
        q.name.append(reinterpret_cast<const char*>(label.data()), label.size());
        pos += std::size_t(len) + 1;
    }
}

std::size_t question_end_offset(std::span<const std::uint8_t> msg, std::size_t start) {
    std::size_t pos = start;
    while (pos < msg.size()) {
        if (msg[pos] == 0) return std::min(pos + 5, msg.size());
        pos += std::size_t(msg[pos]) + 1;
    }
    return msg.size();
}

std::vector<std::uint8_t> build_a_response(std::span<const std::uint8_t> query, std::uint16_t id,
                                           const core::DnsResponse& response) {
    std::vector<std::uint8_t> out;
    a_response(out, query, id, response.ipv4_addrs.size(), response.ttl,
               [&](auto&& add) { std::for_each(response.ipv4_addrs.begin(), response.ipv4_addrs.end(), add); });
    return out;
}

void build_a_response_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> query, std::uint16_t id,
                           std::span<const boost::asio::ip::address> addresses, std::uint32_t ttl) {
    out.clear();
    const auto v4 = std::count_if(addresses.begin(), addresses.end(), [](const auto& a) { return a.is_v4(); });
    a_response(out, query, id, static_cast<std::size_t>(v4), ttl, [&](auto&& add) {
        for (const auto& a : addresses)
            if (a.is_v4()) add(a.to_v4());
    });
}

std::vector<std::uint8_t> build_nxdomain_response(std::span<const std::uint8_t> query, std::uint16_t id) {
    return error_reply(query, id, 0x8183);
}

std::vector<std::uint8_t> build_servfail_response(std::span<const std::uint8_t> query, std::uint16_t id) {
    return error_reply(query, id, 0x8182);
}

bool reply_matches_query(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply) {
    if (query.size() < 12 || reply.size() < 12 || query[0] != reply[0] || query[1] != reply[1]) return false;
    const std::size_t qe = question_end_offset(query, 12);
    const std::size_t re = question_end_offset(reply, 12);
    if (qe != re) return false;
    auto lower = [](std::uint8_t c) { return c >= 'A' && c <= 'Z' ? std::uint8_t(c + 32) : c; };
    for (std::size_t i = 12; i < qe; ++i)
        if (lower(query[i]) != lower(reply[i])) return false;
    return true;
}

std::string dns_path_for(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.ends_with("/mux")) path.remove_suffix(4);
    else if (path.ends_with("/tun")) path.remove_suffix(4);
    return std::string(path) + "/dns";
}

}  // namespace nolt::client
