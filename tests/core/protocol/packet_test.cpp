/*
 * Checks what PacketInfo reads from the front of a raw IP packet: addresses, protocol, declared
 * length and, for TCP and UDP, the ports. Two helpers build minimal IPv4 and IPv6 headers with
 * fixed addresses, and the tests append bytes or cut them off. Input without a whole fixed header
 * gives no result, while missing port bytes only leave the ports empty.
 */
#include "core/protocol/packet.hpp"

#include "support/protocol_hex.hpp"

#include <gtest/gtest.h>

namespace nolt::core {
namespace {

using test::concat;
using test::hex;
namespace ip = boost::asio::ip;

// A 20-byte IPv4 header from 10.0.0.1 to 10.0.0.2: version/IHL byte, total length, protocol.
std::vector<std::uint8_t> v4(std::uint8_t vihl, std::uint16_t total, std::uint8_t proto) {
    auto h = hex("45 00 0000 0000 0000 40 00 0000 0A000001 0A000002");
    // The first byte holds the version in its high half and the header length in 32-bit words in
    // its low half, so 0x45 is version 4 with 5 * 4 = 20 bytes. The checksum stays zero, which the
    // parser accepts.
    h[0] = vihl;
    h[2] = static_cast<std::uint8_t>(total >> 8);
    h[3] = static_cast<std::uint8_t>(total);
    h[9] = proto;
    return h;
}

// A 40-byte IPv6 header from 2001:db8::1 to 2001:db8::2.
std::vector<std::uint8_t> v6(std::uint16_t payload_len, std::uint8_t next) {
    // The length field of IPv6 leaves out the 40-byte header, unlike the IPv4 total length, so the
    // tests expect 40 more than the value passed here.
    auto h = concat({hex("60000000"), {static_cast<std::uint8_t>(payload_len >> 8), static_cast<std::uint8_t>(payload_len)},
                     {next}, hex("40"), hex("20010DB8000000000000000000000001"),
                     hex("20010DB8000000000000000000000002")});
    return h;
}

// The vector must not be empty, as pop_back on an empty one is undefined.
std::vector<std::uint8_t> drop_last(std::vector<std::uint8_t> v) {
    v.pop_back();
    return v;
}

const auto kPorts = hex("1F90 0035");  // 8080 -> 53

TEST(PacketInfo, UnreadableInputGivesNothing) {
    // Versions 5 and 0 are refused however many bytes follow. The last two rows are one byte short
    // of the fixed header, 19 bytes for IPv4 and 39 for IPv6.
    const std::vector<std::uint8_t> cases[] = {
        {}, hex("50"), hex("00"), concat({hex("50"), std::vector<std::uint8_t>(60, 0)}),
        drop_last(v4(0x45, 20, 17)),
        drop_last(v6(0, 6)),
    };
    for (const auto& c : cases) EXPECT_FALSE(PacketInfo::parse(c).has_value()) << testing::PrintToString(c);
}

TEST(PacketInfo, ReadsHeaderFieldsAndPorts) {
    const auto a4 = ip::make_address("10.0.0.1"), b4 = ip::make_address("10.0.0.2");
    const auto a6 = ip::make_address("2001:db8::1"), b6 = ip::make_address("2001:db8::2");
    using P = std::optional<std::uint16_t>;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> in;
        std::size_t total_len;
        IpProtocol proto;
        P src, dst;
        bool v6;
    };
    // The IPv4 ports sit where the header length field says: with 6 words they start at byte 24,
    // and with only three bytes there both are absent. A length field of 0 is taken as it stands,
    // so the ports are read from the header itself: bytes 40 00 give 0x4000 and the total length
    // field gives 1500. total_len comes from the header and may exceed the bytes present. For IPv6
    // it can reach 40 + 65535 = 65575, too large for 16 bits.
    const Case cases[] = {
        {"v4 udp header only", v4(0x45, 20, 17), 20, IpProtocol::Udp, {}, {}, false},
        {"v4 tcp ports after 20", concat({v4(0x45, 44, 6), kPorts}), 44, IpProtocol::Tcp, 8080, 53, false},
        {"v4 ihl 6 ports after 24", concat({v4(0x46, 28, 6), hex("00000000"), kPorts}), 28, IpProtocol::Tcp, 8080, 53, false},
        {"v4 ihl 6 short", concat({v4(0x46, 28, 6), hex("00000000 1F90 00")}), 28, IpProtocol::Tcp, {}, {}, false},
        {"v4 ihl 0 reads bytes 0-3", v4(0x40, 1500, 17), 1500, IpProtocol::Udp, 0x4000, 1500, false},
        {"v4 declared length wins", concat({v4(0x45, 1500, 1), std::vector<std::uint8_t>(40, 0)}), 1500,
         IpProtocol::Icmp, {}, {}, false},
        {"v4 protocol 47", concat({v4(0x45, 24, 47), kPorts}), 24, IpProtocol::Other, {}, {}, false},
        {"v4 protocol 58", v4(0x45, 20, 58), 20, IpProtocol::Icmpv6, {}, {}, false},
        {"v6 tcp header only", v6(0, 6), 40, IpProtocol::Tcp, {}, {}, true},
        {"v6 udp ports", concat({v6(8, 17), kPorts}), 48, IpProtocol::Udp, 8080, 53, true},
        {"v6 max payload", v6(65535, 58), 65575, IpProtocol::Icmpv6, {}, {}, true},
        {"v6 hop-by-hop not followed", concat({v6(8, 0), hex("1100"), kPorts}), 48, IpProtocol::Other, {}, {}, true},
        {"v6 protocol 1", v6(0, 1), 40, IpProtocol::Icmp, {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = PacketInfo::parse(c.in);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->total_len, c.total_len);
        EXPECT_EQ(info->protocol, c.proto);
        EXPECT_EQ(info->src_port, c.src);
        EXPECT_EQ(info->dst_port, c.dst);
        // The flag picks the address pair that the matching helper wrote. Source and destination
        // differ, so swapping them would fail.
        EXPECT_EQ(info->src_ip, c.v6 ? a6 : a4);
        EXPECT_EQ(info->dst_ip, c.v6 ? b6 : b4);
    }
}

// Numbers without an enumerator of their own share Other, so the number cannot be recovered from
// it. 0 is among them and is not treated as a missing value.
TEST(IpProtocol, NumbersAndPrintedForms) {
    struct Case {
        std::uint8_t number;
        IpProtocol proto;
        const char* text;
    };
    const Case cases[] = {{1, IpProtocol::Icmp, "Icmp"},   {6, IpProtocol::Tcp, "Tcp"},
                          {17, IpProtocol::Udp, "Udp"},    {58, IpProtocol::Icmpv6, "Icmpv6"},
                          {47, IpProtocol::Other, "Other"}, {0, IpProtocol::Other, "Other"}};
    for (const auto& c : cases) {
        EXPECT_EQ(ip_protocol_from_number(c.number), c.proto);
        EXPECT_EQ(fmt::format("{}", c.proto), c.text);
    }
}

}  // namespace
}  // namespace nolt::core
