// The IP Helper operations as the route code calls them: success codes, the gateway, the
// interface metric, adapter DNS by family, adapter names and GUIDs, and the diagnostics.
#include "client/windows/routes_iphelper.hpp"

#include "routes_test_util.hpp"

#include <gtest/gtest.h>

namespace nolt::windows {
namespace {

using namespace test;

// Runs the route code's IP Helper wrappers against an in-memory model of a machine and checks
// their results, error texts and log lines. Each test builds its own Machine, so no model state
// passes between tests; the model is declared first because the scoped backend is constructed from
// it. A test then edits the model's interfaces or routes, or puts a Win32 code in `fail` under an
// API name to make that call fail. The `calls` list records the API calls made, and is cleared
// before a step whose calls are to be counted alone.
struct Machine {
    std::shared_ptr<platform::MemoryIpHelper> m = pristine_machine();
    platform::ScopedIpHelperBackend backend{m};
    platform::ScopedAdapterList list{adapters()};
    platform::ModelInterface& tun() { return m->model.interfaces[1]; }
};

// Adding a route that exists and deleting one that is missing both succeed, so either can be
// repeated. Other Win32 codes come back as errors naming the API.
TEST(IpHelperOps, ForwardRowsAndTheirSuccessCodes) {
    Machine machine;
    const auto v4 = build_forward_row(kTunLuid, make_address("0.0.0.0"), 1, std::nullopt);
    const auto v6 = build_forward_row(kTunLuid, make_address("8000::"), 1, std::nullopt);
    // With no next hop given, the row carries the unspecified address of the destination's own
    // family, not an empty value.
    EXPECT_EQ(sockaddr_text(v4.next_hop), "0.0.0.0");
    EXPECT_EQ(sockaddr_text(v6.next_hop), "::");
    EXPECT_EQ(v4.metric, 1u);
    EXPECT_EQ(v4.protocol, 3u);
    EXPECT_EQ(v4.valid_lifetime, 0xFFFFFFFFu);
    // The row names its interface by LUID alone; the index stays 0.
    EXPECT_EQ(v4.interface_index, 0u);
    EXPECT_EQ(sockaddr_text(platform::SockaddrInet{99, {}, 0}), "(family 99)");
    ASSERT_TRUE(add_forward_route(v4));
    ASSERT_TRUE(add_forward_route(v4));  // already exists
    auto again = add_forward_route_new(v4);
    // Two layers: the Result says the call succeeded, the bool inside says whether this call
    // created the route. Here it is false, because the route was already there.
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    ASSERT_TRUE(delete_forward_route(v4));
    ASSERT_TRUE(delete_forward_route(v4));  // not found
    machine.m->fail["CreateIpForwardEntry2"] = 87;
    auto refused = add_forward_route(v4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "CreateIpForwardEntry2 failed (Win32 error 87)");
}

TEST(IpHelperOps, PhysicalGatewayNeedsANextHop) {
    Machine machine;
    auto gw = find_physical_gateway();
    ASSERT_TRUE(gw);
    EXPECT_EQ(gw->gateway, make_address("192.168.1.1"));
    EXPECT_EQ(gw->luid, kEthLuid);
    auto gw6 = find_physical_gateway(true);
    ASSERT_TRUE(gw6);
    EXPECT_EQ(gw6->gateway, make_address("fe80::1"));
    machine.m->model.routes = {model_route(kEthLuid, kEthIndex, "0.0.0.0", 0, "0.0.0.0", 25)};
    auto onlink = find_physical_gateway();
    ASSERT_FALSE(onlink);
    EXPECT_EQ(onlink.error().message(), "no physical default gateway found");
}

TEST(IpHelperOps, TunnelMetricIsWrittenOnlyWhenItDiffers) {
    Machine machine;
    auto row = get_ip_interface_entry(kTunLuid, platform::kAfInet6);
    // The Result carries an API failure, the optional inside it a missing row, so both are tested
    // before the double dereference.
    ASSERT_TRUE(row && *row);
    ASSERT_TRUE(set_tunnel_interface_metric(**row));
    EXPECT_FALSE(machine.tun().ipv6->use_automatic_metric);
    EXPECT_EQ(machine.tun().ipv6->metric, 1u);
    EXPECT_EQ(machine.tun().ipv6->nl_mtu, 1420u);  // NlMtu 0 leaves the MTU alone
    machine.m->calls.clear();
    // The row has to be read again: the decision rests on the row passed in, and the old copy
    // still holds the automatic metric. The single recorded call is this read, so the second set
    // made none.
    row = get_ip_interface_entry(kTunLuid, platform::kAfInet6);
    ASSERT_TRUE(set_tunnel_interface_metric(**row));
    EXPECT_EQ(machine.m->calls, std::vector<std::string>{"GetIpInterfaceEntry"});
    machine.tun().ipv6.reset();
    row = get_ip_interface_entry(kTunLuid, platform::kAfInet6);
    // An adapter without the family is a successful read with an empty optional, not an error.
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row);
}

TEST(IpHelperOps, Ipv6AdapterDnsGoesInACallOfItsOwn) {
    Machine machine;
    const auto guid = machine.tun().guid;
    // The families are mixed on purpose: the list is split by family, and the IPv4 servers keep
    // their relative order on either side of the IPv6 one.
    ASSERT_TRUE(set_adapter_dns(guid, {make_address("10.8.0.1"), make_address("fd00::1"), make_address("10.8.0.2")}));
    EXPECT_EQ(machine.tun().dns_ipv4, u"10.8.0.1,10.8.0.2");
    EXPECT_EQ(machine.tun().dns_ipv6, u"fd00::1");
    EXPECT_EQ(machine.m->calls, (std::vector<std::string>{"SetInterfaceDnsSettings", "SetInterfaceDnsSettings"}));
    machine.m->calls.clear();
    // The servers passed to the clear decide which families are reset; with both present it takes
    // two calls.
    ASSERT_TRUE(clear_adapter_dns(guid, {make_address("10.8.0.1"), make_address("fd00::1")}));
    EXPECT_EQ(machine.tun().dns_ipv4, u"");
    EXPECT_EQ(machine.tun().dns_ipv6, u"");
    EXPECT_EQ(machine.m->calls.size(), 2u);
    machine.m->calls.clear();
    // IPv4 servers only: neither call touches IPv6.
    ASSERT_TRUE(set_adapter_dns(guid, {make_address("10.8.0.9")}));
    ASSERT_TRUE(clear_adapter_dns(guid, {make_address("10.8.0.9")}));
    // One call for the set and one for the clear; touching IPv6 as well would make it four.
    EXPECT_EQ(machine.m->calls.size(), 2u);
    EXPECT_EQ(machine.tun().dns_ipv4, u"");
    machine.m->fail["SetInterfaceDnsSettings"] = 5;
    // An empty list still reaches the API, since the injected error comes back.
    EXPECT_EQ(clear_adapter_dns(guid, {}).error().message(), "SetInterfaceDnsSettings (clear) failed (Win32 error 5)");
    EXPECT_EQ(set_adapter_dns(guid, {}).error().message(), "SetInterfaceDnsSettings failed (Win32 error 5)");
}

TEST(IpHelperOps, AdapterIdentities) {
    Machine machine;
    const platform::Guid tun_guid = machine.tun().guid;
    EXPECT_EQ(*adapter_present(kTunLuid, tun_guid), AdapterPresence::Present);
    EXPECT_EQ(*adapter_present(kTunLuid, std::nullopt), AdapterPresence::Present);
    // No interface has this LUID, so the answer is Gone whatever GUID is recorded. The type 53 is
    // the 0x35 that leads kTunLuid, 0x35000007000000.
    EXPECT_EQ(*adapter_present(platform::luid_of(53, 99), tun_guid), AdapterPresence::Gone);
    // The tunnel adapter gone and its LUID given to another VPN's new adapter: the LUID
    // alone cannot tell them apart, the recorded GUID can.
    machine.tun() = model_interface(kTunIndex + 5, kTunLuid, "othervpn");
    EXPECT_EQ(*adapter_present(kTunLuid, tun_guid), AdapterPresence::Replaced);
    EXPECT_EQ(*adapter_present(kTunLuid, std::nullopt), AdapterPresence::Present);
    EXPECT_EQ(*adapter_present(kTunLuid, machine.tun().guid), AdapterPresence::Present);
    machine.m->fail["GetIfEntry2"] = 31;
    // A failed query must stay an error: rollback counts the changes on an adapter reported Gone
    // as undone.
    EXPECT_EQ(adapter_present(kTunLuid, tun_guid).error().message(), "GetIfEntry2 failed (Win32 error 31)");
    machine.m->fail.erase("GetIfEntry2");
    // Puts the first adapter back, as the GUID cases below compare with its GUID.
    machine.tun() = model_interface(kTunIndex, kTunLuid, "nolt0");
    EXPECT_EQ(*interface_index_to_luid(kTunIndex), kTunLuid);
    EXPECT_EQ(interface_index_to_luid(99).error().message(), "ConvertInterfaceIndexToLuid failed (Win32 error 2)");
    EXPECT_EQ(*adapter_name_by_index(kTunIndex), kTunGuidText);
    EXPECT_EQ(adapter_name_by_index(99).error().message(), "no adapter with interface index 99");
    struct Case {
        std::string text;
        bool ok;
    };
    // Drops the braces: 32 hex digits and 4 hyphens make 36 characters.
    const std::string bare = kTunGuidText.substr(1, 36);
    // Braces may be both present or both absent, but not just one. The last case has the right
    // length and fails only on its final digit, g.
    const Case cases[] = {{kTunGuidText, true}, {bare, true}, {"{" + bare, false}, {"{abc}", false},
                          {"{" + bare.substr(0, 35) + "g}", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto g = parse_adapter_guid(c.text);
        ASSERT_EQ(g.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*g, machine.tun().guid);
        } else {
            // rfind from position 0 can match only at the start, so this is a prefix check that
            // leaves the parser's own reason free.
            EXPECT_EQ(g.error().message().rfind("invalid adapter GUID '" + c.text + "': ", 0), 0u) << g.error().message();
        }
    }
}

TEST(IpHelperOps, AdapterMustBeUp) {
    Machine machine;
    EXPECT_TRUE(check_adapter_up(kTunLuid));
    machine.tun().oper_status = platform::kIfOperStatusDown;
    EXPECT_EQ(check_adapter_up(kTunLuid).error().message(), "adapter is not up (OperStatus 2)");
    // Unlike adapter_present, which answers Gone for an unknown LUID, this check reports it as an
    // error.
    EXPECT_EQ(check_adapter_up(12345).error().message(), "GetIfEntry2 failed (Win32 error 2)");
}

TEST(RouteDebug, ForwardRowsContainingTheDestinationLongestFirst) {
    Machine machine;
    machine.m->model.routes = {model_route(kEthLuid, kEthIndex, "0.0.0.0", 0, "192.168.1.1", 25),
                               model_route(kTunLuid, kTunIndex, "0.0.0.0", 1, "0.0.0.0", 1),
                               model_route(kTunLuid, kTunIndex, "1.1.1.0", 24, "0.0.0.0", 1),
                               model_route(kTunLuid, kTunIndex, "1.1.2.0", 24, "0.0.0.0", 1),
                               model_route(kTunLuid, kTunIndex, "::", 0, "::", 1)};
    LogCapture log;
    dump_forward_rows(make_address("1.1.1.1"), platform::kAfInet, kTunLuid);
    const std::string t = log.text();
    EXPECT_TRUE(log.has("warning route debug: 3 forward-table row(s) contain 1.1.1.1 (expected adapter luid 0x35000007000000):"));
    const auto a = t.find("route debug:   1.1.1.0/24 via 0.0.0.0 luid=0x35000007000000 if_index=7 metric=1 protocol=0");
    const auto b = t.find("route debug:   0.0.0.0/1 via");
    const auto c = t.find("route debug:   0.0.0.0/0 via 192.168.1.1");
    ASSERT_NE(a, std::string::npos) << t;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // Only row lines have the extra spaces after the colon, so the header is not counted.
    EXPECT_EQ(log.count("route debug:   "), 3u);
    LogCapture none;
    dump_forward_rows(make_address("2001:db8::1"), platform::kAfInet6, kTunLuid);
    EXPECT_TRUE(none.has("route debug: 1 forward-table row(s) contain 2001:db8::1"));
    machine.m->model.routes.clear();
    LogCapture empty;
    dump_forward_rows(make_address("1.1.1.1"), platform::kAfInet, kTunLuid);
    // With no matching rows the header is still logged, with a count of 0.
    EXPECT_EQ(empty.count("route debug:"), 1u);
    EXPECT_TRUE(empty.has("route debug: 0 forward-table row(s) contain 1.1.1.1"));
}

TEST(RouteDebug, WholeDumpAndAFailedIndexConversion) {
    Machine machine;
    // The index no longer converts to a LUID. The dump prints the failure beside the LUID the row
    // itself carries and goes on with the remaining sections.
    machine.m->model.routes[0].interface_index = 99;  // no interface has it
    machine.tun().ipv6.reset();
    LogCapture log;
    dump_route_debug(make_address("1.1.1.1"), kTunLuid);
    EXPECT_TRUE(log.has("warning route debug: best route for 1.1.1.1: if_index=99 luid=0x6000002000000 (index->luid "
                        "(failed) 0x0) next_hop=192.168.1.1 metric=25 protocol=0 valid_lifetime=0 age=0"))
        << log.text();
    EXPECT_TRUE(log.has("warning route debug: adapter state: oper_status=1 if_type=53 media_connect_state=1"));
    EXPECT_TRUE(log.has("warning route debug: adapter ip-interface (family 2): metric=25 automatic_metric=true"));
    EXPECT_TRUE(log.has("warning route debug: adapter has no ip-interface row for family 23"));
    EXPECT_TRUE(log.has("warning route debug: 1 forward-table row(s) contain 1.1.1.1"));
}

TEST(RouteDebug, IfmetricProbesRunOnlyWhenAskedAndLeaveTheErrorAlone) {
    // The cast gives both list elements the type const char*; a bare nullptr would leave the
    // loop's list type undeducible.
    for (const char* value : {static_cast<const char*>(nullptr), "1"}) {
        Machine machine;
        ScopedEnv env("NOLT_IFMETRIC_DEBUG", value);
        // The probes fail with this code too, yet the caller must still get the plain error of the
        // real call.
        machine.m->fail["SetIpInterfaceEntry"] = 87;
        auto row = get_ip_interface_entry(kTunLuid, platform::kAfInet);
        ASSERT_TRUE(row && *row);
        LogCapture log;
        auto st = set_tunnel_interface_metric(**row);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "SetIpInterfaceEntry failed (Win32 error 87)");
        if (!value) {
            EXPECT_EQ(log.text(), "");
            continue;
        }
        const std::string t = log.text();
        EXPECT_EQ(log.count("ifmetric debug: Get-filled MIB_IPINTERFACE_ROW fields: Family=2 InterfaceLuid=0x35000007000000 "
                            "InterfaceIndex=7 "),
                  1u)
            << t;
        EXPECT_TRUE(log.has("UseAutomaticMetric=true"));
        // The dump shows the row as it was read, with metric 25 and automatic on, not the values
        // the failed call tried to set.
        EXPECT_TRUE(log.has("ZoneIndices=[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] SitePrefixLength=0 Metric=25 NlMtu=1420"));
        const auto a = t.find("ifmetric debug: probe a) unmodified Get row: Win32 error 87");
        const auto b = t.find("ifmetric debug: probe b) Get row with NlMtu=0: Win32 error 87");
        const auto c = t.find("ifmetric debug: probe c) InitializeIpInterfaceEntry row: Win32 error 87");
        const auto d = t.find("ifmetric debug: probe d) Get row with InterfaceIndex=0: Win32 error 87");
        // npos is the largest value, so once d is found the chain a < b < c < d also proves that
        // the other three were.
        ASSERT_NE(d, std::string::npos) << t;
        EXPECT_LT(a, b);
        EXPECT_LT(b, c);
        EXPECT_LT(c, d);
        // One line for the fields and four for the probes.
        EXPECT_EQ(log.count("ifmetric debug:"), 5u);
    }
}

}  // namespace
}  // namespace nolt::windows
