// Groups, blocks, permits and the wipe against the engine model, with faults injected
// through the operation tables.
#include "service/wfp.hpp"
#include "service/service_test_util.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sys/stat.h>

namespace nolt::service {
namespace {

using testing::installed_count;
using testing::TempStateDir;

constexpr Ipv4 kServer{203, 0, 113, 10};
constexpr std::uint64_t kLuid = std::uint64_t{53} << 48 | std::uint64_t{5} << 24;

// An `add` that fails at the n-th call (0-based) with FwpmFilterAdd0's error.
template <typename Add>
auto failing_at(int n, Add add) {
    auto calls = std::make_shared<int>(0);
    return [=](EngineHandle e, const FilterSpec& s, const Guid& k) -> Result<Guid> {
        if ((*calls)++ == n) return fail(Error("FwpmFilterAdd0 failed: 0x80320035"));
        return add(e, s, k);
    };
}

std::set<Guid> own_keys() {
    auto keys = list_own_filter_keys(production_wipe_ops());
    EXPECT_TRUE(keys.ok());
    return keys.ok() ? std::set<Guid>(keys->begin(), keys->end()) : std::set<Guid>{};
}

TEST(WfpGroups, FailureAtIndexDeletesOnlyWhatItAddedAndClosesItsHandle) {
    TempStateDir dir;
    const auto specs = dns_block_filters();
    // Index 1 exists before the install: it is adopted, then kept on rollback.
    auto ops = production_group_ops("test");
    {
        auto pre = install_filter_group("dns-block", {specs[0], specs[1]}, ops, {});
        ASSERT_TRUE(pre.ok());
        ASSERT_TRUE(platform::fwpm_filter_delete_by_key0(pre->engine(), pre->keys()[0]) == 0);
    }
    const KeySet preexisting{filter_key("dns-block", 1, specs[1])};
    std::vector<EngineHandle> closed;
    ops.add = failing_at(3, add_filter_spec);
    ops.close = [&](EngineHandle e) {
        closed.push_back(e);
        return close_engine(e);
    };
    auto r = install_filter_group("dns-block", specs, ops, preexisting);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "FwpmFilterAdd0 failed: 0x80320035");
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_EQ(own_keys(), preexisting);
}

TEST(WfpGroups, PermitGroupFailureRemovesEvenAdoptedFilters) {
    TempStateDir dir;
    auto first = install_dns_transport_permit(kLuid);
    ASSERT_TRUE(first.ok());
    auto again = install_dns_transport_permit(kLuid);  // adopts the same four
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->keys(), first->keys());
    auto ops = production_group_ops("Nolt DNS transport tunnel permit");
    ops.add = failing_at(1, add_filter_spec);
    auto failed = install_permit_group("dns-transport-permit", dns_transport_tunnel_permit_filters(kLuid), ops);
    ASSERT_FALSE(failed.ok());
    const auto left = own_keys();
    EXPECT_EQ(left.count(first->keys()[0]), 0u);  // adopted at index 0, then rolled back
    EXPECT_EQ(left.size(), 3u);
}

TEST(WfpGroups, ConnectOnCleanMachineThenRepeatAdoptsAndSweepsPermits) {
    TempStateDir dir;
    int sweep_opens = 0;
    auto ops = production_session_block_ops();
    auto wipe_open = ops.wipe.open;
    ops.wipe.open = [&] {
        ++sweep_opens;
        return wipe_open();
    };
    auto first = install_session_blocks(kServer, 443, ops);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(filter_count(first->first), 31u);
    EXPECT_EQ(first->second, 0u);
    EXPECT_EQ(sweep_opens, 1);  // the pre-scan only: nothing stale, no sweep engine
    EXPECT_EQ(installed_count(), 31u);

    std::vector<FilterGroupGuard> permits;
    for (auto* install : {install_dns_permit, install_dns_transport_permit, install_ipv4_permit, install_inbound_tunnel_block}) {
        auto g = install(kLuid);
        ASSERT_TRUE(g.ok());
        permits.push_back(std::move(g).value());
    }
    EXPECT_EQ(installed_count(), 40u);

    const auto before = own_keys();
    auto second = install_session_blocks(kServer, 443, ops);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->second, 0u);
    EXPECT_EQ(session_block_keys(second->first), session_block_keys(first->first));
    EXPECT_EQ(own_keys(), session_block_keys(first->first));  // the 9 permits were swept
    EXPECT_EQ(before.size(), 40u);

    // Another server: only the server permit changes, and the old one is swept.
    auto third = install_session_blocks({198, 51, 100, 7}, 443, ops);
    ASSERT_TRUE(third.ok());
    const auto old_keys = session_block_keys(first->first), new_keys = session_block_keys(third->first);
    std::vector<Guid> gone;
    std::set_difference(old_keys.begin(), old_keys.end(), new_keys.begin(), new_keys.end(), std::back_inserter(gone));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0], filter_key("ipv4-block", 5, kill_switch_filters(kServer, 443)[5]));
    EXPECT_EQ(own_keys(), new_keys);
}

TEST(WfpGroups, FailureInEachGroupLeavesExactlyThePreviousFilters) {
    for (int group = 0; group < 5; ++group) {
        TempStateDir dir;
        auto ops = production_session_block_ops();
        ASSERT_TRUE(install_session_blocks({192, 0, 2, 1}, 8443, ops).ok());
        const auto before = own_keys();
        switch (group) {
            case 0: ops.ipv6.install = [](EngineHandle, const KeySet&) -> Result<std::vector<Guid>> {
                        return fail(Error("FwpmFilterAdd0 failed: 0x80320035"));
                    };
                    break;
            case 1: ops.dns.add = failing_at(4, add_filter_spec); break;
            case 2: ops.dns_transport.add = failing_at(2, add_filter_spec); break;
            case 3: ops.ipv4.add = failing_at(6, add_filter_spec); break;
            case 4: ops.inbound.add = failing_at(5, add_filter_spec); break;
        }
        auto r = install_session_blocks(kServer, 443, ops);
        ASSERT_FALSE(r.ok()) << group;
        EXPECT_EQ(r.error().message(), "FwpmFilterAdd0 failed: 0x80320035");
        EXPECT_EQ(own_keys(), before) << "group " << group;
    }
}

TEST(WfpGroups, SweepCountsOnlyWhatItCouldNotDelete) {
    const Guid a{1}, b{2}, c{3};
    WipeOps ops;
    ops.open = []() -> Result<EngineHandle> { return EngineHandle{7}; };
    ops.close = [](EngineHandle) { return 0u; };
    ops.del = [&](EngineHandle, const Guid& k) -> Status {
        if (k == b) return fail(Error("FwpmFilterDeleteByKey0 failed: 0x80070005"));
        return {};  // c was deleted by someone else: not found counts as deleted
    };
    EXPECT_EQ(sweep_stale_filters(ops, {a, b, c}), 1u);
    ops.open = []() -> Result<EngineHandle> { return fail(Error("FwpmEngineOpen0 failed: 0x000006D9")); };
    EXPECT_EQ(sweep_stale_filters(ops, {a, b, c}), 3u);
    EXPECT_EQ(sweep_stale_filters(ops, {}), 0u);
}

TEST(WfpGroups, WipeTakesOwnFiltersOnlyAndGuardsThenDeleteNothing) {
    TempStateDir dir;
    auto blocks = install_session_blocks(kServer, 443, production_session_block_ops());
    ASSERT_TRUE(blocks.ok());
    // A filter of another provider named like ours survives.
    EngineHandle e = 0;
    ASSERT_EQ(platform::fwpm_engine_open0(platform::kRpcCAuthnWinnt, e), 0u);
    platform::FwpmFilter foreign = build_fwpm_filter(Guid{0xABCD}, dns_block_filters()[0]);
    foreign.provider_key = Guid{0x1234};
    ASSERT_EQ(platform::fwpm_filter_add0(e, foreign), 0u);
    foreign.filter_key = Guid{0xABCE};
    foreign.provider_key.reset();
    ASSERT_EQ(platform::fwpm_filter_add0(e, foreign), 0u);
    platform::fwpm_engine_close0(e);

    auto wiped = wipe_all();
    ASSERT_TRUE(wiped.ok());
    EXPECT_EQ(*wiped, 31u);
    EXPECT_EQ(installed_count(), 2u);
    EXPECT_TRUE(blocks->first.dns.delete_all().ok());  // already gone: not found is success
    auto again = wipe_all();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0u);
}

TEST(WfpGroups, EnumerationWalksInBatchesOf256) {
    for (std::size_t n : {std::size_t{0}, std::size_t{10}, std::size_t{300}}) {
        TempStateDir dir;
        // Another process left n filters in the engine's file.
        std::string filters;
        for (std::size_t i = 0; i < n; ++i)
            filters += fmt::format(R"({}{{"key":"{}","layer":"{}","sublayer":"{}","provider":"{}"}})", i ? "," : "",
                                   Guid{static_cast<std::uint32_t>(i + 1)}.to_string(),
                                   platform::kLayerAleAuthConnectV4.to_string(), kSublayerKey.to_string(),
                                   i % 2 ? kProviderKey.to_string() : Guid{9}.to_string());
        ASSERT_EQ(::mkdir(platform::service_state_dir().c_str(), 0700), 0);
        std::ofstream(platform::service_state_dir() / "wfp-engine.json")
            << R"({"providers":[],"sublayers":[],"filters":[)" << filters << "]}";
        auto engine = open_engine("t");
        ASSERT_TRUE(engine.ok());
        auto listed = enumerate_filters(*engine);
        ASSERT_TRUE(listed.ok());
        ASSERT_EQ(listed->size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*listed)[i].key.data1, i + 1);  // insertion order
        close_engine(*engine);
        EXPECT_EQ(own_keys().size(), n / 2);
    }
}

}  // namespace
}  // namespace nolt::service
