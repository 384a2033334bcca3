#pragma once
// Reads the fixed IPv4/IPv6 header (and TCP/UDP ports) of a packet to describe it in
// trace lines. It judges nothing and never copies the packet; what it cannot read
// gives no result.
#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nolt::core {

enum class IpProtocol { Icmp, Tcp, Udp, Icmpv6, Other };

IpProtocol ip_protocol_from_number(std::uint8_t number);
std::string_view to_string(IpProtocol p);  // the variant name, e.g. "Udp"

struct PacketInfo {
    std::size_t total_len = 0;  // as the header declares it, not the bytes given
    boost::asio::ip::address src_ip;
    boost::asio::ip::address dst_ip;
    IpProtocol protocol = IpProtocol::Other;
    std::optional<std::uint16_t> src_port;  // both ports or neither
    std::optional<std::uint16_t> dst_port;

    static std::optional<PacketInfo> parse(std::span<const std::uint8_t> packet);

    bool operator==(const PacketInfo&) const = default;
};

}  // namespace nolt::core

template <>
struct fmt::formatter<nolt::core::IpProtocol> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(nolt::core::IpProtocol p, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(nolt::core::to_string(p), ctx);
    }
};
