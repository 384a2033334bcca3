// The IP Helper on Windows: the records as the system's structures, member by member, and
// the reads on the system itself. The calls that change routes, interfaces, addresses or
// DNS servers, and GetBestRoute2, reach the system only outside Wine, where they would
// change this machine: under Wine they answer ERROR_NOT_SUPPORTED instead of ending the process.
#include "platform/ip_helper.hpp"

#include "platform/adapter_list.hpp"
#include "platform/windows/iphelper_records.hpp"
#include "platform/windows/win32.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstring>

namespace nolt::platform {
namespace {

using boost::asio::ip::make_address;

std::array<std::uint8_t, 16> bytes_of(const void* p, std::size_t n) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), p, n);
    return b;
}

TEST(IpHelperRecords, SocketAddressesKeepFamilyBytesAndScope) {
    SockaddrInet v6 = SockaddrInet::from(make_address("fe80::1:2"));
    v6.scope_id = 7;
    const struct {
        SockaddrInet in;
        std::size_t bytes;
    } cases[] = {
        {SockaddrInet::from(make_address("10.1.2.3")), 4},
        {SockaddrInet::from(make_address("0.0.0.0")), 4},
        {v6, 16},
        {SockaddrInet{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.family);
        const SOCKADDR_INET s = iphelper::to_sockaddr(c.in);
        EXPECT_EQ(s.si_family, c.in.family);
        if (c.in.family == kAfInet) {
            EXPECT_EQ(bytes_of(&s.Ipv4.sin_addr, 4), c.in.addr);
            EXPECT_EQ(s.Ipv4.sin_port, 0);
        } else if (c.in.family == kAfInet6) {
            EXPECT_EQ(bytes_of(&s.Ipv6.sin6_addr, 16), c.in.addr);
            EXPECT_EQ(s.Ipv6.sin6_scope_id, c.in.scope_id);
            EXPECT_EQ(s.Ipv6.sin6_port, 0);
            EXPECT_EQ(s.Ipv6.sin6_flowinfo, 0u);
        }
        EXPECT_EQ(iphelper::from_sockaddr(s), c.in);
    }
}

TEST(IpHelperRecords, ForwardRowCarriesEveryMember) {
    MibIpForwardRow2 r;
    r.interface_luid = 0x0006'0000'0100'0000ULL;
    r.interface_index = 11;
    r.destination_prefix = {SockaddrInet::from(make_address("2001:db8::")), 32};
    r.next_hop = SockaddrInet::from(make_address("2001:db8::1"));
    r.site_prefix_length = 48;
    r.valid_lifetime = kInfiniteLifetime;
    r.preferred_lifetime = 600;
    r.metric = 5;
    r.protocol = kMibIpProtoNetmgmt;
    r.loopback = true;
    r.autoconfigure_address = false;
    r.publish = true;
    r.immortal = true;
    r.age = 9;
    r.origin = 2;

    const MIB_IPFORWARD_ROW2 w = iphelper::to_row(r);
    EXPECT_EQ(w.InterfaceLuid.Value, r.interface_luid);
    EXPECT_EQ(w.InterfaceIndex, 11u);
    EXPECT_EQ(w.DestinationPrefix.Prefix.si_family, kAfInet6);
    EXPECT_EQ(bytes_of(&w.DestinationPrefix.Prefix.Ipv6.sin6_addr, 16), r.destination_prefix.prefix.addr);
    EXPECT_EQ(w.DestinationPrefix.PrefixLength, 32);
    EXPECT_EQ(bytes_of(&w.NextHop.Ipv6.sin6_addr, 16), r.next_hop.addr);
    EXPECT_EQ(w.SitePrefixLength, 48);
    EXPECT_EQ(w.ValidLifetime, 0xFFFFFFFFu);
    EXPECT_EQ(w.PreferredLifetime, 600u);
    EXPECT_EQ(w.Metric, 5u);
    EXPECT_EQ(w.Protocol, 3);
    EXPECT_TRUE(w.Loopback);
    EXPECT_FALSE(w.AutoconfigureAddress);
    EXPECT_TRUE(w.Publish);
    EXPECT_TRUE(w.Immortal);
    EXPECT_EQ(w.Age, 9u);
    EXPECT_EQ(w.Origin, 2);
    EXPECT_EQ(iphelper::from_row(w), r);

    // The client's own route: every flag off stays off (no initializer's defaults creep in).
    MibIpForwardRow2 plain;
    plain.destination_prefix = {SockaddrInet::from(make_address("10.0.0.0")), 8};
    plain.next_hop = SockaddrInet::from(make_address("0.0.0.0"));
    const MIB_IPFORWARD_ROW2 p = iphelper::to_row(plain);
    EXPECT_FALSE(p.Loopback || p.AutoconfigureAddress || p.Publish || p.Immortal);
    EXPECT_EQ(p.DestinationPrefix.Prefix.si_family, kAfInet);
    EXPECT_EQ(iphelper::from_row(p), plain);
}

TEST(IpHelperRecords, InterfaceRowCarriesEveryMember) {
    MibIpInterfaceRow r;
    r.family = kAfInet6;
    r.interface_luid = 0x0035'0000'0200'0000ULL;
    r.interface_index = 4;
    r.max_reassembly_size = 65535;
    r.interface_identifier = 0x1122334455667788ULL;
    r.min_router_advertisement_interval = 200;
    r.max_router_advertisement_interval = 600;
    r.advertising_enabled = true;
    r.weak_host_receive = true;
    r.use_automatic_metric = false;
    r.use_neighbor_unreachability_detection = true;
    r.advertise_default_route = true;
    r.router_discovery_behavior = 2;
    r.dad_transmits = 1;
    r.base_reachable_time = 30000;
    r.retransmit_time = 1000;
    r.path_mtu_discovery_timeout = 600000;
    r.link_local_address_behavior = 1;
    r.link_local_address_timeout = 10;
    for (std::uint32_t i = 0; i < 16; ++i) r.zone_indices[i] = 100 + i;
    r.site_prefix_length = 64;
    r.metric = 1;
    r.nl_mtu = 1400;
    r.connected = true;
    r.supports_router_discovery = true;
    r.reachable_time = 27000;
    r.transmit_offload = 0x81;
    r.receive_offload = 0x02;
    r.disable_default_routes = true;

    const MIB_IPINTERFACE_ROW w = iphelper::to_row(r);
    EXPECT_EQ(w.Family, kAfInet6);
    EXPECT_EQ(w.InterfaceLuid.Value, r.interface_luid);
    EXPECT_EQ(w.InterfaceIndex, 4u);
    EXPECT_EQ(w.InterfaceIdentifier, r.interface_identifier);
    EXPECT_FALSE(w.UseAutomaticMetric);
    EXPECT_TRUE(w.WeakHostReceive);
    EXPECT_FALSE(w.WeakHostSend);
    EXPECT_EQ(w.RouterDiscoveryBehavior, 2);
    EXPECT_EQ(w.LinkLocalAddressBehavior, 1);
    EXPECT_EQ(w.ZoneIndices[0], 100u);
    EXPECT_EQ(w.ZoneIndices[15], 115u);
    EXPECT_EQ(w.SitePrefixLength, 64u);
    EXPECT_EQ(w.Metric, 1u);
    EXPECT_EQ(w.NlMtu, 1400u);
    EXPECT_TRUE(w.TransmitOffload.NlChecksumSupported);
    EXPECT_TRUE(w.TransmitOffload.TlGiantSendOffloadSupported);
    EXPECT_FALSE(w.TransmitOffload.NlOptionsSupported);
    EXPECT_TRUE(w.ReceiveOffload.NlOptionsSupported);
    EXPECT_TRUE(w.DisableDefaultRoutes);
    EXPECT_EQ(iphelper::from_row(w), r);
}

TEST(IpHelperRecords, UnicastAddressRowCarriesEveryMember) {
    MibUnicastIpAddressRow r;
    r.address = SockaddrInet::from(make_address("10.8.0.2"));
    r.interface_luid = 0x0035'0000'0300'0000ULL;
    r.interface_index = 21;
    r.prefix_origin = 1;
    r.suffix_origin = 1;
    r.valid_lifetime = kInfiniteLifetime;
    r.preferred_lifetime = 300;
    r.on_link_prefix_length = 24;
    r.skip_as_source = true;
    r.dad_state = DadState::Tentative;
    r.scope_id = 3;
    r.creation_time_stamp = 0x0123456789ABCDEFLL;

    const MIB_UNICASTIPADDRESS_ROW w = iphelper::to_row(r);
    EXPECT_EQ(w.Address.si_family, kAfInet);
    EXPECT_EQ(bytes_of(&w.Address.Ipv4.sin_addr, 4), r.address.addr);
    EXPECT_EQ(w.InterfaceLuid.Value, r.interface_luid);
    EXPECT_EQ(w.InterfaceIndex, 21u);
    EXPECT_EQ(w.PrefixOrigin, 1);
    EXPECT_EQ(w.SuffixOrigin, 1);
    EXPECT_EQ(w.ValidLifetime, 0xFFFFFFFFu);
    EXPECT_EQ(w.PreferredLifetime, 300u);
    EXPECT_EQ(w.OnLinkPrefixLength, 24);
    EXPECT_TRUE(w.SkipAsSource);
    EXPECT_EQ(w.DadState, 1);
    EXPECT_EQ(w.ScopeId.Value, 3u);
    EXPECT_EQ(w.CreationTimeStamp.QuadPart, r.creation_time_stamp);

    const MibUnicastIpAddressRow back = iphelper::from_row(w);
    EXPECT_EQ(back.address, r.address);
    EXPECT_EQ(back.dad_state, DadState::Tentative);
    EXPECT_EQ(back.creation_time_stamp, r.creation_time_stamp);
    EXPECT_EQ(back.on_link_prefix_length, 24);
}

TEST(IpHelperRecords, DnsSettingsPointAtTheirTextsAndLeaveTheRestUnset) {
    DnsInterfaceSettings set;
    set.version = kDnsInterfaceSettingsVersion1;
    set.flags = kDnsSettingNameserver;
    set.name_server = u"10.8.0.1,10.8.0.2";
    const iphelper::DnsSettingsRecord r(set);
    const auto& s = r.get();
    EXPECT_EQ(s.Version, 1u);
    EXPECT_EQ(s.Flags, 2u);
    ASSERT_NE(s.NameServer, nullptr);
    EXPECT_EQ(std::wstring(s.NameServer), L"10.8.0.1,10.8.0.2");
    EXPECT_EQ(s.Domain, nullptr);
    EXPECT_EQ(s.SearchList, nullptr);
    EXPECT_EQ(s.ProfileNameServer, nullptr);
    EXPECT_EQ(s.RegistrationEnabled + s.RegisterAdapterName + s.EnableLLMNR + s.QueryAdapterName, 0u);

    // Clearing passes the empty text, not a null one.
    DnsInterfaceSettings clear = set;
    clear.name_server.clear();
    const iphelper::DnsSettingsRecord c(clear);
    ASSERT_NE(c.get().NameServer, nullptr);
    EXPECT_EQ(c.get().NameServer[0], L'\0');

    DnsInterfaceSettings full = set;
    full.domain = u"corp.example";
    full.search_list = u"a.example,b.example";
    full.profile_name_server = u"10.9.0.1";
    full.registration_enabled = 1;
    full.enable_llmnr = 1;
    const iphelper::DnsSettingsRecord f(full);
    EXPECT_EQ(std::wstring(f.get().Domain), L"corp.example");
    EXPECT_EQ(std::wstring(f.get().SearchList), L"a.example,b.example");
    EXPECT_EQ(std::wstring(f.get().ProfileNameServer), L"10.9.0.1");
    EXPECT_EQ(f.get().RegistrationEnabled, 1u);
    EXPECT_EQ(f.get().EnableLLMNR, 1u);
}

std::vector<IpAdapterAddresses> adapters() {
    std::uint32_t size = 0;
    get_adapters_addresses(0, 0xF, nullptr, size);
    std::vector<IpAdapterAddresses> list;
    EXPECT_EQ(get_adapters_addresses(0, 0xF, &list, size), 0u);
    return list;
}

// Every adapter reads back the same through its entry, asked by index and by LUID, and
// through its index's LUID; the loopback interface among them.
TEST(IpHelperReads, InterfaceEntriesMatchTheAdapterList) {
    const auto list = adapters();
    ASSERT_FALSE(list.empty());
    int loopbacks = 0;
    for (const auto& a : list) {
        SCOPED_TRACE(a.adapter_name);
        MibIfRow2 by_index;
        by_index.interface_index = a.if_index;
        ASSERT_EQ(get_if_entry2(by_index), 0u);
        EXPECT_EQ(by_index.interface_luid, a.luid);
        EXPECT_EQ(by_index.type, a.if_type);
        EXPECT_EQ(by_index.interface_guid, Guid::parse(a.adapter_name));
        if (by_index.type == 24) ++loopbacks;  // IF_TYPE_SOFTWARE_LOOPBACK

        MibIfRow2 by_luid;
        by_luid.interface_luid = a.luid;
        ASSERT_EQ(get_if_entry2(by_luid), 0u);
        EXPECT_EQ(by_luid.interface_index, a.if_index);

        std::uint64_t luid = 0;
        ASSERT_EQ(convert_interface_index_to_luid(a.if_index, luid), 0u);
        EXPECT_EQ(luid, a.luid);
        std::uint32_t index = 0;
        ASSERT_EQ(convert_interface_luid_to_index(a.luid, index), 0u);
        EXPECT_EQ(index, a.if_index);
    }
    EXPECT_EQ(loopbacks, 1);
}

// The table holds the asked family's routes only, each on an interface of this system
// named by both its index and its LUID.
TEST(IpHelperReads, RouteTableByFamily) {
    const auto list = adapters();
    std::vector<MibIpForwardRow2> all;
    ASSERT_EQ(get_ip_forward_table2(0, all), 0u);
    std::size_t per_family = 0;
    for (const std::uint16_t family : {kAfInet, kAfInet6}) {
        SCOPED_TRACE(family);
        std::vector<MibIpForwardRow2> table{MibIpForwardRow2{}};  // replaced, not appended to
        ASSERT_EQ(get_ip_forward_table2(family, table), 0u);
        per_family += table.size();
        for (const auto& r : table) {
            EXPECT_EQ(r.destination_prefix.prefix.family, family);
            EXPECT_TRUE(r.destination_prefix.prefix.to_address());
            EXPECT_LE(r.destination_prefix.prefix_length, family == kAfInet ? 32 : 128);
            const bool known = std::any_of(list.begin(), list.end(), [&](const IpAdapterAddresses& a) {
                return a.luid == r.interface_luid && a.if_index == r.interface_index;
            });
            EXPECT_TRUE(known) << "route on interface " << r.interface_index;
        }
    }
    EXPECT_EQ(all.size(), per_family);
}

TEST(IpHelperReads, UnknownInterfaceAnswersTheSystemsCode) {
    MibIfRow2 entry;
    entry.interface_index = 0x7FFFFFF0;
    EXPECT_EQ(get_if_entry2(entry), 2u);  // ERROR_FILE_NOT_FOUND
    std::uint64_t luid = 0;
    EXPECT_NE(convert_interface_index_to_luid(0x7FFFFFF0, luid), 0u);
    std::uint32_t index = 0;
    EXPECT_NE(convert_interface_luid_to_index(std::uint64_t{53} << 48 | std::uint64_t{0xABCDEF} << 24, index), 0u);
}

// The DNS call of later builds is found by name in the loaded library. Wine's has none,
// yet under Wine the check says it is there: the call itself answers ERROR_NOT_SUPPORTED
// first, as every write does, so a run under Wine gets as far as the writes let it.
TEST(IpHelperDnsCall, FoundByNameAndTakenAsPresentUnderWine) {
    EXPECT_NE(iphelper::iphlpapi_function("GetIfEntry2"), nullptr);
    EXPECT_EQ(iphelper::iphlpapi_function("NoSuchIpHelperCall"), nullptr);
    if (!win32::running_under_wine()) GTEST_SKIP() << "the answer on this machine depends on its build";
    EXPECT_EQ(iphelper::iphlpapi_function("SetInterfaceDnsSettings"), nullptr);
    EXPECT_TRUE(has_set_interface_dns_settings());
}

// Wine's stubs for these end the process; every one must answer instead.
TEST(IpHelperWrites, UnderWineEachAnswersNotSupported) {
    if (!win32::running_under_wine()) GTEST_SKIP() << "these calls would change this machine's network";
    const MibIpForwardRow2 route;
    MibIpInterfaceRow interface_row;
    const MibUnicastIpAddressRow address;
    const SockaddrInet destination;
    MibIpForwardRow2 best;
    SockaddrInet source;
    EXPECT_EQ(create_ip_forward_entry2(route), 50u);
    EXPECT_EQ(delete_ip_forward_entry2(route), 50u);
    EXPECT_EQ(get_ip_interface_entry(interface_row), 50u);
    EXPECT_EQ(set_ip_interface_entry(interface_row), 50u);
    EXPECT_EQ(set_unicast_ip_address_entry(address), 50u);
    EXPECT_EQ(create_unicast_ip_address_entry(address), 50u);
    EXPECT_EQ(set_interface_dns_settings(Guid{}, DnsInterfaceSettings{}), 50u);
    EXPECT_EQ(get_best_route2(nullptr, 1, nullptr, destination, 0, best, source), 50u);
}

}  // namespace
}  // namespace nolt::platform
