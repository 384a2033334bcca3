// What the installed filters do to traffic, in each state of a session: the kill switch
// proven by the engine model's evaluator rather than by counting filters.
#include "service/service_test_util.hpp"
#include "service/verbs.hpp"

#include "platform/adapter_list.hpp"

#include <gtest/gtest.h>

namespace nolt::service {
namespace {

namespace ip = boost::asio::ip;
namespace pp = pipe_protocol;
using platform::PacketView;

constexpr std::uint64_t kTunLuid = std::uint64_t{53} << 48 | std::uint64_t{9} << 24;
constexpr std::uint64_t kLanLuid = std::uint64_t{6} << 48 | std::uint64_t{2} << 24;

struct Case {
    const char* what;
    PacketView packet;
    bool armed;   // verdict with the blocks alone
    bool tunnel;  // verdict with the blocks and the tunnel permits
};

PacketView out4(std::uint8_t proto, const char* addr, std::uint16_t rport, std::uint64_t luid = kLanLuid,
                std::uint16_t lport = 50000, bool loopback = false) {
    return {platform::kLayerAleAuthConnectV4, loopback, proto, lport, rport, luid, ip::make_address(addr)};
}

TEST(KillSwitch, VerdictsInEachState) {
    testing::TempStateDir dir;
    platform::ScopedAdapterList adapters({{u"Nolt Tunnel", u"nolt0", kTunLuid, 53}});
    const Case cases[] = {
        {"loopback TCP", out4(6, "127.0.0.1", 8080, 1ull << 48, 50000, true), true, true},
        {"DHCP broadcast", out4(17, "255.255.255.255", 67, kLanLuid, 68), true, true},
        {"DHCP to the LAN server", out4(17, "192.168.1.1", 67, kLanLuid, 68), true, true},
        {"DHCP to a public address", out4(17, "8.8.8.8", 67, kLanLuid, 68), false, false},
        {"the VPN server", out4(6, "203.0.113.10", 443), true, true},
        {"the VPN server, other port", out4(6, "203.0.113.10", 80), false, false},
        {"web off the tunnel", out4(6, "198.51.100.1", 443), false, false},
        {"LAN host off the tunnel", out4(6, "192.168.1.20", 445), false, false},
        {"web through the tunnel", out4(6, "198.51.100.1", 443, kTunLuid), false, true},
        {"DNS off the tunnel", out4(17, "192.168.1.1", 53), false, false},
        {"DNS through the tunnel", out4(17, "10.8.0.1", 53, kTunLuid), false, true},
        {"DNS over TLS through the tunnel", out4(6, "10.8.0.1", 853, kTunLuid), false, true},
        {"LLMNR off the tunnel", out4(17, "224.0.0.252", 5355), false, false},
        {"mDNS through the tunnel", out4(17, "224.0.0.251", 5353, kTunLuid), false, true},
        {"NetBIOS through the tunnel", out4(17, "10.8.0.255", 137, kTunLuid), false, true},
        {"DNS packet per transport off the tunnel",
         {platform::kLayerOutboundTransportV4, false, 17, 50000, 53, kLanLuid, ip::make_address("1.1.1.1")}, false, false},
        {"DNS packet per transport through the tunnel",
         {platform::kLayerOutboundTransportV4, false, 17, 50000, 53, kTunLuid, ip::make_address("1.1.1.1")}, false, true},
        {"IPv6 DNS packet through the tunnel",
         {platform::kLayerOutboundTransportV6, false, 17, 50000, 53, kTunLuid, ip::make_address("2001:db8::1")}, false, true},
        {"IPv6 out", {platform::kLayerAleAuthConnectV6, false, 6, 50000, 443, kTunLuid, ip::make_address("2001:db8::1")}, false, false},
        {"IPv6 loopback", {platform::kLayerAleAuthConnectV6, true, 6, 50000, 443, 1ull << 48, ip::make_address("::1")}, true, true},
        {"IPv6 in from link-local", {platform::kLayerAleAuthRecvAcceptV6, false, 6, 22, 50000, kLanLuid, ip::make_address("fe80::5")}, true, true},
        {"IPv6 in from global", {platform::kLayerAleAuthRecvAcceptV6, false, 6, 22, 50000, kLanLuid, ip::make_address("2001:db8::5")}, false, false},
        {"inbound from the LAN", {platform::kLayerAleAuthRecvAcceptV4, false, 6, 22, 50000, kLanLuid, ip::make_address("192.168.1.20")}, true, true},
        {"inbound from the internet", {platform::kLayerAleAuthRecvAcceptV4, false, 6, 22, 50000, kLanLuid, ip::make_address("198.51.100.1")}, false, false},
        {"inbound over the tunnel from a LAN-looking peer", {platform::kLayerAleAuthRecvAcceptV4, false, 6, 22, 50000, kTunLuid, ip::make_address("10.8.0.7")}, true, false},
    };
    auto verdicts = [&](const char* state, bool Case::*expected) {
        for (const auto& c : cases) {
            auto v = platform::evaluate_installed(c.packet);
            ASSERT_TRUE(v.ok());
            EXPECT_EQ(v->permitted, c.*expected) << state << ": " << c.what;
        }
    };
    // Before anything is installed everything passes.
    for (const auto& c : cases) EXPECT_TRUE(platform::evaluate_installed(c.packet)->permitted) << c.what;

    Session s;
    auto r = handle_request(s, pp::request::Connect{ip::make_address_v4("203.0.113.10"), 443, "nolt0"}, "console");
    ASSERT_EQ(r, pp::Reply(pp::reply::Connected{0}));
    verdicts("armed", &Case::armed);
    ASSERT_EQ(handle_request(s, pp::request::TunnelPermit{kTunLuid}, "console"), pp::Reply(pp::reply::Ok{}));
    verdicts("tunnel", &Case::tunnel);
    // A reconnect's Connect sweeps the permits: back to armed, never open.
    ASSERT_EQ(handle_request(s, pp::request::Connect{ip::make_address_v4("203.0.113.10"), 443, "nolt0"}, "console"),
              pp::Reply(pp::reply::Connected{0}));
    verdicts("re-armed", &Case::armed);
    ASSERT_EQ(handle_request(s, pp::request::Disconnect{}, "console"), pp::Reply(pp::reply::Disconnected{31}));
    for (const auto& c : cases) EXPECT_TRUE(platform::evaluate_installed(c.packet)->permitted) << c.what;
}

}  // namespace
}  // namespace nolt::service
