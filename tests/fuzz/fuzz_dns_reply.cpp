// Nameservers' replies, and anything sent to the resolver's port, reach the A-answer
// reader; it must stay within the message and keep its promises about what it returns.
#include "split_tunnel/dns_wire.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nolt::split_tunnel;
    const std::span<const std::uint8_t> msg(data, size);
    const std::uint16_t id = size >= 2 ? std::uint16_t(data[0] << 8 | data[1]) : 0;
    auto answer = parse_dns_a_response(msg, id);
    if (answer) {
        if (answer->addresses.empty() || answer->ttl > kMaxAnswerTtl) std::abort();
        for (const auto& a : answer->addresses)
            if (!a.is_v4()) std::abort();
    }
    for (std::size_t pos = 0; pos < size && pos < 64; ++pos) {
        auto end = skip_dns_name(msg, pos);
        if (end && *end <= pos) std::abort();
    }
    return 0;
}
