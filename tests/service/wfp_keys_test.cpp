// Filter keys are a pure function of label, index and content.
#include "service/wfp.hpp"

#include <gtest/gtest.h>

namespace nolt::service {
namespace {

using platform::kFwpActionBlock;
using platform::kFwpActionPermit;

FilterSpec every_condition_spec() {
    Ipv6 fe80_1{0xfe, 0x80};
    fe80_1[15] = 1;
    return {{cond::Protocol{17}, cond::RemotePort{53}, cond::LocalPort{68}, cond::LocalInterface{0x0123456789ABCDEFull},
             cond::RemoteAddr{{10, 1, 2, 3}}, cond::RemoteSubnet{{192, 168, 0, 0}, 16},
             cond::RemoteSubnetV6{fe80_1, 10}},
            "any", "any", platform::kLayerAleAuthConnectV4, kW2, kFwpActionBlock};
}

TEST(FilterKey, WorkedExamples) {
    const FilterSpec loopback{{cond::Loopback{}}, "n", "d", platform::kLayerAleAuthConnectV4, kW1, kFwpActionPermit};
    const auto kill = kill_switch_filters({203, 0, 113, 10}, 443);
    const auto v6 = ipv6_block_filters();
    const std::uint64_t luid = std::uint64_t{53} << 48 | std::uint64_t{5} << 24;
    struct Case {
        std::string_view label;
        std::uint32_t index;
        FilterSpec spec;
        std::string_view key;
    } cases[] = {
        {"dns-block", 0, loopback, "A243C0C3-09FF-2C94-ADEA-5F43ABBAB696"},
        {"ipv4-block", 7, every_condition_spec(), "6BFEE29A-B9E8-EEB7-F758-42001331367C"},
        {"ipv4-block", 5, kill[5], "A99AC63E-8829-9490-1AE9-88434A8069B1"},
        {"ipv4-block", 6, kill[6], "9356E25C-0508-1555-450D-7B64D819EC4A"},
        {"ipv6-block", 3, v6[3], "163C3B25-1C93-3947-CC02-85F1C1CF8900"},
        {"inbound-tunnel-block", 0, inbound_tunnel_block_filters(luid)[0], "1AA1E346-48DC-40CE-1239-736E3143DAB7"},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_key(c.label, c.index, c.spec).to_string(), c.key) << c.label;
}

TEST(FilterKey, NameAndDescriptionDoNotCountButPlaceDoes) {
    FilterSpec a = dns_block_filters()[1];
    FilterSpec b = a;
    b.name = "other";
    b.description = "other";
    EXPECT_EQ(filter_key("dns-block", 1, a), filter_key("dns-block", 1, b));
    EXPECT_NE(filter_key("dns-block", 1, a), filter_key("dns-block", 2, a));
    EXPECT_NE(filter_key("dns-block", 1, a), filter_key("dns-permit", 1, a));
    EXPECT_NE(filter_key("dns-permit", 0, dns_tunnel_permit_filters(1)[0]),
              filter_key("dns-permit", 0, dns_tunnel_permit_filters(2)[0]));
}

TEST(FilterKey, PrefixToMask) {
    const std::pair<std::uint8_t, std::uint32_t> cases[] = {
        {0, 0}, {8, 0xFF000000u}, {12, 0xFFF00000u}, {32, 0xFFFFFFFFu}, {40, 0xFFFFFFFFu}};
    for (auto [prefix, mask] : cases) EXPECT_EQ(prefix_to_mask(prefix), mask) << int(prefix);
}

TEST(FilterKey, GroupSizesAndSubnetPassedUnmasked) {
    EXPECT_EQ(ipv6_block_filters().size() + dns_block_filters().size() + dns_transport_block_filters().size() +
                  kill_switch_filters({1, 2, 3, 4}, 1).size() + inbound_v4_filters().size(),
              31u);
    EXPECT_EQ(dns_tunnel_permit_filters(1).size() + dns_transport_tunnel_permit_filters(1).size() +
                  ipv4_tunnel_permit_filters(1).size() + inbound_tunnel_block_filters(1).size(),
              9u);
    FilterSpec s{{cond::RemoteSubnet{{10, 1, 2, 3}, 8}}, "n", "d", platform::kLayerAleAuthConnectV4, kW1, kFwpActionPermit};
    const auto f = build_fwpm_filter(filter_key("x", 0, s), s);
    ASSERT_EQ(f.conditions.size(), 1u);
    EXPECT_EQ(f.conditions[0].value.v4_addr, 0x0A010203u);
    EXPECT_EQ(f.conditions[0].value.v4_mask, 0xFF000000u);
    FilterSpec none{{}, "n", "d", platform::kLayerAleAuthConnectV4, kW1, kFwpActionPermit};
    EXPECT_TRUE(build_fwpm_filter(filter_key("x", 0, none), none).conditions.empty());
}

}  // namespace
}  // namespace nolt::service
