// What a new start does with the changes an earlier session left: those on a tunnel adapter
// that is gone count as undone, those that outlive every adapter are carried into the new
// record, and the rest end the start with what to remove by hand. Only seams of the test's
// own (and the system's reads of its interfaces and of one that does not exist): both
// targets run it.
#include "client/windows/routes.hpp"

#include "platform/adapter_list.hpp"
#include "route_state_sample.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolt::windows {
namespace {

using boost::asio::ip::make_address;
using test::full_state;

constexpr std::uint64_t kOtherLuid = 0x0035000009000000ull;
const std::string kOtherGuid = "{0F9C1E52-3A6B-4D7E-8F10-2B3C4D5E6F70}";
const std::filesystem::path kStatePath = "C:/ProgramData/nolt/route_state.json";

// The adapter of `full_state` is gone (`fate`: its LUID is free, or another adapter's now);
// every question and removal is recorded and `refused` ones fail.
struct VanishedAdapter {
    std::vector<std::string> calls;
    std::vector<std::string> refused;
    AdapterPresence fate = AdapterPresence::Gone;

    RouteOps ops() {
        RouteOps o;
        auto step = [this](const std::string& name) -> Status {
            calls.push_back(name);
            if (std::find(refused.begin(), refused.end(), name) != refused.end()) return fail(Error(name + " refused"));
            return {};
        };
        o.add_route = [step](const CoveringRoute&, std::uint64_t) { return step("add_route"); };
        o.delete_route = [step](std::uint64_t, const CoveringRoute&) { return step("delete_route"); };
        o.add_nrpt_rule = [step](const std::vector<IpAddr>&) { return step("add_nrpt"); };
        o.remove_nrpt_rule = [step](const std::vector<IpAddr>&) { return step("remove_nrpt"); };
        o.adapter_present = [this](std::uint64_t luid,
                                   const std::optional<platform::Guid>& guid) -> Result<AdapterPresence> {
            calls.push_back(fmt::format("present {:#x}{}", luid, guid ? " " + guid->to_string() : ""));
            return luid != *full_state().adapter_luid ? AdapterPresence::Present : fate;
        };
        return o;
    }
};

// No server route: its removal is a system call of its own, which the Linux tests cover.
AppliedState on_vanished_adapter() {
    AppliedState s = full_state();
    s.server_route.reset();
    return s;
}

TEST(RouteLeftovers, ChangesOnAVanishedAdapterCountAsUndone) {
    struct Case {
        std::string name;
        AdapterPresence fate;
        bool guid_recorded;
        bool rule_refused;
        std::string asked;  // the question as the seam got it
        std::string why;    // in the INFO line
    };
    const std::string luid_only = "present 0x35000007000000";
    const std::string with_guid = luid_only + " 6BA7B810-9DAD-41D1-80B4-00C04FD430C8";
    const std::string not_found = "LUID 0x35000007000000 not found";
    const std::string reused = "LUID 0x35000007000000 now belongs to another adapter, which is left alone";
    const std::vector<Case> cases = {
        {"the rule removed", AdapterPresence::Gone, true, false, with_guid, not_found},
        {"the rule's removal refused", AdapterPresence::Gone, true, true, with_guid, not_found},
        // NDIS gave the freed LUID to a new interface: its routes and metrics are not ours.
        {"the LUID is another adapter's now", AdapterPresence::Replaced, true, false, with_guid, reused},
        // A record without a GUID is judged by its LUID alone.
        {"no GUID recorded", AdapterPresence::Gone, false, false, luid_only, not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VanishedAdapter machine;
        machine.fate = c.fate;
        if (c.rule_refused) machine.refused = {"remove_nrpt"};
        AppliedState state = on_vanished_adapter();
        if (!c.guid_recorded) state.adapter_guid.reset();
        nolt::testing::LogCapture log;
        const AppliedState left = rollback_applied_state(state, machine.ops());
        // Neither the routes nor the DNS servers nor the metrics are asked of the system.
        EXPECT_EQ(machine.calls, (std::vector<std::string>{c.asked, "remove_nrpt"}));
        AppliedState expected;
        if (c.rule_refused) {
            expected.nrpt_dot_rule = true;
            expected.adapter_luid = state.adapter_luid;
            expected.adapter_guid = state.adapter_guid;
        }
        EXPECT_EQ(left, expected);
        EXPECT_EQ(log.count("the tunnel adapter " + state.adapter_guid.value_or("(no GUID recorded)") +
                            " of an earlier session is gone (" + c.why +
                            "); its covering routes, interface metrics and DNS servers went with it"),
                  1u);
    }
    // Nothing on the adapter: its presence is not even asked.
    VanishedAdapter machine;
    AppliedState rule_only;
    rule_only.nrpt_dot_rule = true;
    EXPECT_TRUE(rollback_applied_state(rule_only, machine.ops()).is_empty());
    EXPECT_EQ(machine.calls, std::vector<std::string>{"remove_nrpt"});
}

TEST(RouteLeftovers, WhatOutlivesTheAdapterIsCarriedAndTheRestEndsTheStart) {
    const auto& sample = full_state();
    const ServerRoute same_route = *sample.server_route;
    const ServerRoute other_gateway{same_route.server_ip, make_address("192.168.1.254"), same_route.interface_luid};
    AppliedState rule;
    rule.adapter_luid = sample.adapter_luid;
    rule.adapter_guid = sample.adapter_guid;
    rule.nrpt_dot_rule = true;
    AppliedState host_route = rule;
    host_route.nrpt_dot_rule = false;
    host_route.server_route = same_route;
    AppliedState on_adapter = rule;
    on_adapter.routes = sample.routes;
    on_adapter.dns_servers = sample.dns_servers;

    struct Case {
        std::string name;
        AppliedState left;
        std::uint64_t luid;  // this session's adapter
        std::string guid;
        std::optional<ServerRoute> server;  // this session's host route, when known
        std::vector<std::string> error;     // empty: carried
    };
    const std::vector<Case> cases = {
        {"the policy rule, on another adapter", rule, kOtherLuid, kOtherGuid, same_route, {}},
        {"this session's host route", host_route, kOtherLuid, kOtherGuid, same_route, {}},
        {"a host route, this session's not known yet", host_route, kOtherLuid, kOtherGuid, std::nullopt, {}},
        {"changes on this session's own adapter", on_adapter, *sample.adapter_luid, *sample.adapter_guid, same_route, {}},
        {"another host route", host_route, kOtherLuid, kOtherGuid, other_gateway,
         {"the host route to 203.0.113.9 via 192.168.1.1 (PowerShell: Remove-NetRoute -DestinationPrefix "
          "203.0.113.9/32 -NextHop 192.168.1.1 -Confirm:$false)"}},
        {"changes on another adapter that still exists", on_adapter, kOtherLuid, kOtherGuid, same_route,
         {"the covering routes 0.0.0.0/1, 8000::/1, the DNS servers 10.8.0.1, fd00::1 on the tunnel adapter "
          "{6BA7B810-9DAD-41D1-80B4-00C04FD430C8} (LUID 0x35000007000000), which still exists (remove that adapter, "
          "for example in Device Manager, and they go with it)",
          "the name-resolution policy rule 'Nolt-Tunnel-DNS' (PowerShell: Get-DnsClientNrptRule | Where-Object "
          "DisplayName -eq 'Nolt-Tunnel-DNS' | Remove-DnsClientNrptRule -Force)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nolt::testing::LogCapture log;
        auto carried = carry_leftover(c.left, c.luid, c.guid, c.server, kStatePath);
        if (c.error.empty()) {
            ASSERT_TRUE(carried) << carried.error().one_line();
            EXPECT_EQ(*carried, c.left);
            EXPECT_EQ(log.count_prefix("carrying route changes an earlier session could not undo into this session's "
                                       "record, to be undone when it ends: "),
                      1u);
            continue;
        }
        ASSERT_FALSE(carried);
        std::string items;
        for (const auto& item : c.error) items += (items.empty() ? "" : "; ") + item;
        EXPECT_EQ(carried.error().message(),
                  "route changes of an earlier session are still in force and cannot be carried into this session: " +
                      items + ". Remove them by hand, then delete " + kStatePath.string());
    }
    // Nothing left: nothing carried, nothing said.
    nolt::testing::LogCapture log;
    auto nothing = carry_leftover(AppliedState{}, kOtherLuid, kOtherGuid, same_route, kStatePath);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->is_empty());
    EXPECT_TRUE(log.lines().empty());
}

// The system's own answers: an interface that does not exist is gone, and a real one is the
// recorded one only with the recorded GUID (or none recorded): with another, NDIS gave its
// LUID to a new interface.
TEST(RouteLeftovers, TheSystemTellsARecordedInterfaceByItsLuidAndGuid) {
    auto missing = adapter_present(0x0035000000FFFF00ull, std::nullopt);
    ASSERT_TRUE(missing) << missing.error().one_line();
    EXPECT_EQ(missing.value(), AdapterPresence::Gone);

    // An interface of this machine, with its GUID as the adapter list reports it.
    std::uint32_t size = 0;
    std::vector<platform::IpAdapterAddresses> list;
    (void)platform::get_adapters_addresses(0, 15, nullptr, size);
    ASSERT_EQ(platform::get_adapters_addresses(0, 15, &list, size), 0u);
    ASSERT_FALSE(list.empty());
    const auto& real = list.front();
    auto guid = parse_adapter_guid(real.adapter_name);
    ASSERT_TRUE(guid) << guid.error().one_line();
    platform::Guid other = *guid;
    other.data4[7] ^= 0x01;
    const std::pair<std::optional<platform::Guid>, AdapterPresence> cases[] = {
        {*guid, AdapterPresence::Present},
        {std::nullopt, AdapterPresence::Present},
        {other, AdapterPresence::Replaced},
    };
    for (const auto& [asked, expected] : cases) {
        SCOPED_TRACE(asked ? asked->to_string() : "no GUID");
        auto present = adapter_present(real.luid, asked);
        ASSERT_TRUE(present) << present.error().one_line();
        EXPECT_EQ(present.value(), expected);
    }
}

}  // namespace
}  // namespace nolt::windows
