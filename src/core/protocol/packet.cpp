#include "core/protocol/packet.hpp"

#include <boost/endian/conversion.hpp>

#include <algorithm>

namespace nolt::core {

IpProtocol ip_protocol_from_number(std::uint8_t number) {
    switch (number) {
        case 1: return IpProtocol::Icmp;
        case 6: return IpProtocol::Tcp;
        case 17: return IpProtocol::Udp;
        case 58: return IpProtocol::Icmpv6;
        default: return IpProtocol::Other;
    }
}

std::string_view to_string(IpProtocol p) {
    switch (p) {
        case IpProtocol::Icmp: return "Icmp";
        case IpProtocol::Tcp: return "Tcp";
        case IpProtocol::Udp: return "Udp";
        case IpProtocol::Icmpv6: return "Icmpv6";
        case IpProtocol::Other: break;
    }
    return "Other";
}

namespace {
void read_ports(PacketInfo& info, std::span<const std::uint8_t> packet, std::size_t offset) {
    if (info.protocol != IpProtocol::Tcp && info.protocol != IpProtocol::Udp) return;
    if (packet.size() < offset + 4) return;
    info.src_port = boost::endian::load_big_u16(packet.data() + offset);
    info.dst_port = boost::endian::load_big_u16(packet.data() + offset + 2);
}
}  // namespace

std::optional<PacketInfo> PacketInfo::parse(std::span<const std::uint8_t> packet) {
    namespace ip = boost::asio::ip;
    if (packet.empty()) return std::nullopt;
    const std::uint8_t* p = packet.data();
    PacketInfo info;
    switch (p[0] >> 4) {
        case 4: {
            if (packet.size() < 20) return std::nullopt;
            const std::size_t header_len = std::size_t{p[0] & 0x0Fu} * 4;
            info.total_len = boost::endian::load_big_u16(p + 2);
            info.protocol = ip_protocol_from_number(p[9]);
            ip::address_v4::bytes_type src, dst;
            std::copy_n(p + 12, 4, src.begin());
            std::copy_n(p + 16, 4, dst.begin());
            info.src_ip = ip::address_v4(src);
            info.dst_ip = ip::address_v4(dst);
            read_ports(info, packet, header_len);
            return info;
        }
        case 6: {
            if (packet.size() < 40) return std::nullopt;
            info.total_len = std::size_t{boost::endian::load_big_u16(p + 4)} + 40;
            // Extension headers are not followed: their numbers read as Other.
            info.protocol = ip_protocol_from_number(p[6]);
            ip::address_v6::bytes_type src, dst;
            std::copy_n(p + 8, 16, src.begin());
            std::copy_n(p + 24, 16, dst.begin());
            info.src_ip = ip::address_v6(src);
            info.dst_ip = ip::address_v6(dst);
            read_ports(info, packet, 40);
            return info;
        }
        default: return std::nullopt;
    }
}

}  // namespace nolt::core
