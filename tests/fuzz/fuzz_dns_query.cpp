// Datagrams from any local program reach the DNS proxy's query parser; every reply built
// from an accepted query echoes its id and first question and stays within bounds.
#include "client/dns_proxy/dns_message.hpp"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::client;
    const std::span<const std::uint8_t> query(data, size);
    auto parsed = parse_dns_query(query);
    if (!parsed) return 0;
    if (parsed->id != (data[0] << 8 | data[1])) std::abort();
    const std::size_t qend = question_end_offset(query, 12);
    if (qend > size || qend < 17) std::abort();
    nolt::core::DnsResponse r;
    r.ipv4_addrs.resize(size % 5);
    for (const auto& reply : {build_a_response(query, parsed->id, r), build_nxdomain_response(query, parsed->id),
                              build_servfail_response(query, parsed->id)}) {
        if (reply.size() < 12 + (qend - 12)) std::abort();
        if (std::memcmp(reply.data() + 12, data + 12, qend - 12) != 0) std::abort();
        if (!reply_matches_query(query, reply)) std::abort();
    }
    return 0;
}
