// The route guard: what it changes and records, in which order, how a failure at any step is
// rolled back, what a failed undo leaves in the state file, and the start-up repair from
// every state a crash can leave.
#include "client/windows/routes.hpp"

#include "routes_test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <new>

namespace nolt::windows {
namespace {

using namespace test;
namespace fs = std::filesystem;

std::string route_text(const CoveringRoute& r) { return r.prefix.to_string() + "/" + std::to_string(r.prefix_len); }

bool is_query(const std::string& call) {
    return call == "GetIpInterfaceEntry" || call == "GetIpForwardTable2" || call == "GetBestRoute2" ||
           call == "ConvertInterfaceIndexToLuid" || call == "GetIfEntry2";
}

// The machine seen through a hook on every call that changes it.
struct HookedMachine : platform::IpHelperBackend {
    std::shared_ptr<platform::MemoryIpHelper> inner;
    std::function<std::uint32_t(const std::string&)> hook;
    std::uint32_t with_state(const std::function<std::uint32_t(platform::IpHelperModel&, bool&)>& op) override {
        return inner->with_state(op);
    }
    std::uint32_t on_call(const char* c) override {
        if (auto code = inner->on_call(c)) return code;
        return is_query(c) || !hook ? 0 : hook(c);
    }
};

// A machine, the adapter list, the route and policy-rule operations (recorded in the
// machine's call log) and probes that find the tunnel at once. `hook` sees every change,
// platform call or operation, and may refuse it.
struct Rig {
    std::shared_ptr<platform::MemoryIpHelper> machine = pristine_machine();
    std::shared_ptr<HookedMachine> hooked = std::make_shared<HookedMachine>();
    std::optional<platform::ScopedIpHelperBackend> backend;
    platform::ScopedAdapterList adapter_list{adapters()};
    ScopedEnv no_window{"NOLT_ROUTE_VERIFY_TIMEOUT_MS", nullptr};
    ScratchDir dir;
    fs::path path = dir.path() / "route_state.json";
    // Refused once each, then allowed.
    std::set<std::string> fail_once;
    // Refused every time.
    std::set<std::string> failing;
    std::function<void(const std::string&)> before_change;
    bool nrpt_present = false;
    bool probes_pass = true;
    // The adapter the probes find the tunnel on.
    std::uint64_t tunnel_luid = kTunLuid;
    // The probe destinations the verification looked up, in order.
    std::vector<std::string> probed;

    Rig() {
        hooked->inner = machine;
        hooked->hook = [this](const std::string& c) -> std::uint32_t { return refuse(c) ? 5 : 0; };
        backend.emplace(hooked);
    }
    bool refuse(const std::string& c) {
        if (before_change) before_change(c);
        if (failing.count(c)) return true;
        return fail_once.erase(c) != 0;
    }
    Status step(const std::string& name) {
        machine->calls.push_back(name);
        if (refuse(name)) return fail(Error(name + " refused"));
        return {};
    }
    RouteOps ops() {
        RouteOps o;
        // The covering routes go straight into the model, so the platform's call log holds
        // only what the guard itself asks of it.
        o.add_route = [this](const CoveringRoute& r, std::uint64_t luid) -> Status {
            NOLT_TRY_VOID(step("add_route " + route_text(r)));
            auto row = build_forward_row(luid, r.prefix, r.prefix_len, r.next_hop);
            auto& routes = machine->model.routes;
            if (std::find(routes.begin(), routes.end(), row) == routes.end()) routes.push_back(row);
            return {};
        };
        o.delete_route = [this](std::uint64_t luid, const CoveringRoute& r) -> Status {
            NOLT_TRY_VOID(step("delete_route " + route_text(r)));
            std::erase(machine->model.routes, build_forward_row(luid, r.prefix, r.prefix_len, r.next_hop));
            return {};
        };
        o.add_nrpt_rule = [this](const std::vector<IpAddr>&) -> Status {
            NOLT_TRY_VOID(step("add_nrpt"));
            nrpt_present = true;
            return {};
        };
        o.remove_nrpt_rule = [this](const std::vector<IpAddr>&) -> Status {
            NOLT_TRY_VOID(step("remove_nrpt"));
            nrpt_present = false;
            return {};
        };
        o.adapter_present = [](std::uint64_t luid, const std::optional<platform::Guid>& guid) {
            return adapter_present(luid, guid);
        };
        return o;
    }
    RouteProbeOps probes() {
        RouteProbeOps p;
        p.route_lookup = [this](const IpAddr& d) -> Result<std::uint64_t> {
            probed.push_back(d.to_string());
            return probes_pass ? tunnel_luid : kEthLuid;
        };
        p.debug_dump = [](const IpAddr&, std::uint64_t) {};
        p.sleep = [](Clock::duration) { return true; };
        return p;
    }
    TunnelRouteConfig config(std::vector<IpAddr> dns = {make_address("10.8.0.1"), make_address("fd00::1")},
                             const char* server = "203.0.113.9") {
        return {"nolt0", std::move(dns), kTunIndex, make_address(server)};
    }
    Result<RouteGuard> apply(TunnelRouteConfig c) {
        return apply_routes_with_ops(std::move(c), path, kTunLuid, kTunGuidText, ops(), probes());
    }
    // The changes asked for since the last look.
    std::vector<std::string> take_calls() {
        std::vector<std::string> out;
        for (auto& c : machine->calls)
            if (!is_query(c)) out.push_back(c);
        machine->calls.clear();
        return out;
    }
    // The machine has no trace of the session left.
    void expect_pristine() {
        auto p = pristine_machine();
        EXPECT_EQ(machine->model.routes, p->model.routes);
        for (std::size_t i = 0; i < p->model.interfaces.size(); ++i) {
            EXPECT_EQ(machine->model.interfaces[i].ipv4, p->model.interfaces[i].ipv4);
            EXPECT_EQ(machine->model.interfaces[i].ipv6, p->model.interfaces[i].ipv6);
            EXPECT_EQ(machine->model.interfaces[i].dns_ipv4, u"");
            EXPECT_EQ(machine->model.interfaces[i].dns_ipv6, u"");
        }
        EXPECT_FALSE(nrpt_present);
    }
};

const std::vector<std::string> kApplyCalls = {
    "CreateIpForwardEntry2",       "add_route 0.0.0.0/1",     "add_route 128.0.0.0/1", "add_route ::/1",
    "add_route 8000::/1",          "SetInterfaceDnsSettings", "SetInterfaceDnsSettings", "SetIpInterfaceEntry",
    "SetIpInterfaceEntry",         "add_nrpt"};

const std::vector<std::string> kRollbackCalls = {
    "SetIpInterfaceEntry",          "SetIpInterfaceEntry",     "remove_nrpt",           "SetInterfaceDnsSettings",
    "SetInterfaceDnsSettings",      "delete_route 8000::/1",   "delete_route ::/1",     "delete_route 128.0.0.0/1",
    "delete_route 0.0.0.0/1",       "DeleteIpForwardEntry2"};

TEST(RouteGuard, AppliesInOrderRecordsEverythingAndUndoesItWhenDropped) {
    Rig rig;
    LogCapture log;
    {
        auto guard = rig.apply(rig.config());
        ASSERT_TRUE(guard) << guard.error().one_line();
        EXPECT_EQ(rig.take_calls(), kApplyCalls);
        const auto& tun = rig.machine->model.interfaces[1];
        EXPECT_EQ(tun.dns_ipv4, u"10.8.0.1");
        EXPECT_EQ(tun.dns_ipv6, u"fd00::1");
        EXPECT_FALSE(tun.ipv4->use_automatic_metric);
        EXPECT_EQ(tun.ipv6->metric, 1u);
        EXPECT_TRUE(log.has("info tunnel routes active: 4 covering routes via adapter 'nolt0' (if 7), server "
                            "203.0.113.9 pinned via 192.168.1.1"));
        EXPECT_FALSE(log.has("no IPv6 interface"));
        EXPECT_EQ(rig.probed, (std::vector<std::string>{"1.1.1.1", "2606:4700:4700::1111"}));

        auto recorded = route_state_from_json(slurp(rig.path));
        ASSERT_TRUE(recorded);
        EXPECT_EQ(*recorded, guard->state());
        EXPECT_EQ(recorded->adapter_luid, kTunLuid);
        EXPECT_EQ(recorded->adapter_guid, kTunGuidText);
        EXPECT_EQ(recorded->server_route,
                  (ServerRoute{make_address("203.0.113.9"), make_address("192.168.1.1"), kEthLuid}));
        EXPECT_EQ(recorded->routes.size(), 4u);
        EXPECT_EQ(recorded->interface_metrics,
                  (std::vector<InterfaceMetricState>{{2, true, 25}, {23, true, 25}}));
        EXPECT_TRUE(recorded->nrpt_dot_rule);
        EXPECT_EQ(guard->adapter_luid(), kTunLuid);
    }
    EXPECT_EQ(rig.take_calls(), kRollbackCalls);
    rig.expect_pristine();
    EXPECT_FALSE(fs::exists(rig.path));
}

// A failure at each step of apply: the change that failed was already recorded, so the
// rollback undoes everything recorded, in its fixed order, and the file is gone.
TEST(RouteGuard, FailureAtEachStepRollsBackEverythingRecorded) {
    const auto from = [](std::size_t k) {
        return std::vector<std::string>(kRollbackCalls.begin() + static_cast<long>(k), kRollbackCalls.end());
    };
    struct Case {
        std::size_t step;  // index in kApplyCalls of the refused change
        std::vector<std::string> undo;
    };
    std::vector<std::string> metric_v4_then_rest{"SetIpInterfaceEntry"};
    for (auto& c : from(3)) metric_v4_then_rest.push_back(c);
    const Case cases[] = {
        {0, {"DeleteIpForwardEntry2"}},
        {1, {"delete_route 0.0.0.0/1", "DeleteIpForwardEntry2"}},
        {2, {"delete_route 128.0.0.0/1", "delete_route 0.0.0.0/1", "DeleteIpForwardEntry2"}},
        {4, from(5)},
        {5, from(3)},
        {7, metric_v4_then_rest},
        {9, from(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kApplyCalls[c.step]);
        Rig rig;
        rig.fail_once.insert(kApplyCalls[c.step]);
        LogCapture log;
        {
            auto guard = rig.apply(rig.config());
            ASSERT_FALSE(guard);
            EXPECT_TRUE(log.has("warning route setup failed (")) << log.text();
        }
        auto expected = std::vector<std::string>(kApplyCalls.begin(), kApplyCalls.begin() + static_cast<long>(c.step) + 1);
        expected.insert(expected.end(), c.undo.begin(), c.undo.end());
        EXPECT_EQ(rig.take_calls(), expected);
        rig.expect_pristine();
        EXPECT_FALSE(fs::exists(rig.path));
    }
}

// A setup that fails and whose undo fails too tries each undo once; what is left keeps the
// order it was recorded in, so the next start's rollback also goes last first.
TEST(RouteGuard, AFailedSetupUndoesOnceAndKeepsTheRecordedOrder) {
    Rig rig;
    rig.fail_once.insert("add_route 8000::/1");
    rig.failing = {"delete_route 0.0.0.0/1", "delete_route 128.0.0.0/1"};
    {
        auto guard = rig.apply(rig.config());
        ASSERT_FALSE(guard);
    }
    const auto calls = rig.take_calls();
    for (const char* undo : {"delete_route 0.0.0.0/1", "delete_route 128.0.0.0/1", "delete_route ::/1"})
        EXPECT_EQ(std::count(calls.begin(), calls.end(), undo), 1) << undo;
    auto left = route_state_from_json(slurp(rig.path));
    ASSERT_TRUE(left) << left.error().one_line();
    EXPECT_EQ(left->routes, (std::vector<CoveringRoute>{{make_address("0.0.0.0"), 1, std::nullopt},
                                                        {make_address("128.0.0.0"), 1, std::nullopt}}));
}

// An attempt that finds a record it cannot use keeps it aside before its own first write,
// as a start does; one it cannot move aside fails the setup with nothing written over it.
TEST(RouteGuard, AnAttemptNeverWritesOverARecordItCouldNotUse) {
    if (::geteuid() != 0) GTEST_SKIP() << "the state file is trusted only when root owns it";
    Rig rig;
    std::ofstream(rig.path) << "{ cut";
    LogCapture log;
    {
        auto guard = rig.apply(rig.config());
        ASSERT_TRUE(guard) << guard.error().one_line();
        EXPECT_TRUE(log.has("warning could not parse route state file (")) << log.text();
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(rig.dir.path()))
            if (e.path().filename().string().starts_with("route_state.damaged-")) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(slurp(kept[0]), "{ cut");
        EXPECT_TRUE(route_state_from_json(slurp(rig.path))) << "the attempt's own record";
    }
    EXPECT_FALSE(fs::exists(rig.path));
}

TEST(RouteGuard, VerificationFailureUndoesEverything) {
    Rig rig;
    rig.probes_pass = false;
    ScopedEnv window{"NOLT_ROUTE_VERIFY_TIMEOUT_MS", "0"};
    auto guard = rig.apply(rig.config());
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().message(),
              "route lookup for 1.1.1.1 does not resolve via the tunnel adapter; refusing to connect with a leaking "
              "route table");
    auto calls = rig.take_calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(kApplyCalls.size()), calls.end()),
              kRollbackCalls);
    rig.expect_pristine();
    EXPECT_FALSE(fs::exists(rig.path));
}

// A failed undo stays in the remainder (with both identities), the file is rewritten with
// exactly that, and the next rollback tries only it.
TEST(RouteGuard, FailedUndoStepsStayRecordedForTheNextTry) {
    struct Case {
        const char* fail;
        std::function<void(AppliedState&)> expect;
    };
    const Case cases[] = {
        {"SetIpInterfaceEntry", [](AppliedState& s) { s.interface_metrics = {{2, true, 25}, {23, true, 25}}; }},
        {"remove_nrpt", [](AppliedState& s) { s.nrpt_dot_rule = true; }},
        {"SetInterfaceDnsSettings",
         [](AppliedState& s) { s.dns_servers = {make_address("10.8.0.1"), make_address("fd00::1")}; }},
        {"delete_route ::/1", [](AppliedState& s) { s.routes = {{make_address("::"), 1, std::nullopt}}; }},
        {"DeleteIpForwardEntry2",
         [](AppliedState& s) {
             s.server_route = ServerRoute{make_address("203.0.113.9"), make_address("192.168.1.1"), kEthLuid};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        Rig rig;
        auto guard = rig.apply(rig.config());
        ASSERT_TRUE(guard);
        rig.failing.insert(c.fail);
        LogCapture log;
        guard->rollback();
        AppliedState expected;
        c.expect(expected);
        expected.adapter_luid = kTunLuid;
        expected.adapter_guid = kTunGuidText;
        EXPECT_EQ(guard->state(), expected);
        EXPECT_EQ(slurp(rig.path), route_state_to_json(expected));
        EXPECT_TRUE(log.has("warning route rollback incomplete; keeping " + rig.path.string() +
                            " so the next start can finish the restore"));
        rig.failing.clear();
        rig.take_calls();
        guard->rollback();
        EXPECT_FALSE(fs::exists(rig.path));
        rig.expect_pristine();
    }
}

// An adapter without an IPv6 interface (IPv6 turned off) gets neither IPv6 covering route,
// and its verification looks at the IPv4 probe alone; both are said once.
TEST(RouteGuard, LoopbackServerNoDnsAndNoIpv6Interface) {
    Rig rig;
    rig.machine->model.interfaces[1].ipv6.reset();
    LogCapture log;
    {
        auto guard = rig.apply(rig.config({}, "127.0.0.1"));
        ASSERT_TRUE(guard);
        EXPECT_EQ(rig.take_calls(),
                  (std::vector<std::string>{"add_route 0.0.0.0/1", "add_route 128.0.0.0/1", "SetIpInterfaceEntry"}));
        auto recorded = route_state_from_json(slurp(rig.path));
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->server_route, std::nullopt);
        EXPECT_EQ(recorded->routes, (std::vector<CoveringRoute>{{make_address("0.0.0.0"), 1, std::nullopt},
                                                                {make_address("128.0.0.0"), 1, std::nullopt}}));
        EXPECT_TRUE(recorded->dns_servers.empty());
        EXPECT_FALSE(recorded->nrpt_dot_rule);
        EXPECT_EQ(recorded->interface_metrics, (std::vector<InterfaceMetricState>{{2, true, 25}}));
        EXPECT_EQ(rig.probed, std::vector<std::string>{"1.1.1.1"});
        EXPECT_EQ(log.count("info tunnel adapter 'nolt0' has no IPv6 interface (IPv6 is turned off); leaving out the "
                            "IPv6 covering routes and the IPv6 route check\n"),
                  1u);
        EXPECT_TRUE(log.has("info tunnel routes active: 2 covering routes via adapter 'nolt0' (if 7), server "
                            "127.0.0.1 (loopback, not pinned)"));
    }
    EXPECT_EQ(rig.take_calls(), (std::vector<std::string>{"SetIpInterfaceEntry", "delete_route 128.0.0.0/1",
                                                          "delete_route 0.0.0.0/1"}));
    EXPECT_FALSE(fs::exists(rig.path));
}

// A host route to the server that was there before is the administrator's: not recorded,
// never deleted, also when it appears between the look and the create. An IPv6 server gets
// a /128 host route through the IPv6 gateway.
TEST(RouteGuard, ServerHostRouteIsOursOnlyWhenWeCreatedIt) {
    const auto admin = model_route(kEthLuid, kEthIndex, "203.0.113.9", 32, "192.168.1.1", 1);
    for (bool raced : {false, true}) {
        SCOPED_TRACE(raced ? "appears during apply" : "there before");
        Rig rig;
        if (!raced) rig.machine->model.routes.push_back(admin);
        else
            rig.before_change = [&](const std::string& c) {
                if (c == "CreateIpForwardEntry2") rig.machine->model.routes.push_back(admin);
            };
        {
            auto guard = rig.apply(rig.config());
            ASSERT_TRUE(guard) << guard.error().one_line();
            EXPECT_EQ(guard->state().server_route, std::nullopt);
            auto recorded = route_state_from_json(slurp(rig.path));
            ASSERT_TRUE(recorded);
            EXPECT_EQ(recorded->server_route, std::nullopt);
            // A route seen before is never even recorded, so no crash can leave it to a
            // repair that would delete it.
            const auto calls = rig.take_calls();
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateIpForwardEntry2"), raced ? 1 : 0);
        }
        EXPECT_EQ(std::count(rig.machine->model.routes.begin(), rig.machine->model.routes.end(), admin), 1);
        EXPECT_FALSE(fs::exists(rig.path));
    }
    {
        Rig rig;
        auto guard = rig.apply(rig.config({}, "2001:db8::9"));
        ASSERT_TRUE(guard) << guard.error().one_line();
        ASSERT_TRUE(guard->state().server_route);
        EXPECT_EQ(guard->state().server_route->gateway, make_address("fe80::1"));
        std::vector<platform::MibIpForwardRow2> table;
        ASSERT_EQ(platform::get_ip_forward_table2(platform::kAfInet6, table), 0u);
        const auto host = std::find_if(table.begin(), table.end(),
                                       [](const auto& r) { return r.destination_prefix.prefix_length == 128; });
        ASSERT_NE(host, table.end());
        EXPECT_EQ(host->interface_luid, kEthLuid);
        EXPECT_EQ(sockaddr_text(host->destination_prefix.prefix), "2001:db8::9");
    }
}

TEST(RouteGuard, FailedLooksEndApplyBeforeAnyChange) {
    struct Case {
        const char* message;
        std::function<void(Rig&)> arrange;
    };
    const Case cases[] = {
        {"no physical default gateway found",
         [](Rig& rig) {
             rig.machine->model.routes = {model_route(kEthLuid, kEthIndex, "0.0.0.0", 0, "0.0.0.0", 25)};
         }},
        // Not "no such interface" (1168) but a failure: whether the adapter has IPv6 is unknown.
        {"GetIpInterfaceEntry failed (Win32 error 31)", [](Rig& rig) { rig.machine->fail["GetIpInterfaceEntry"] = 31; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Rig rig;
        c.arrange(rig);
        auto guard = rig.apply(rig.config());
        ASSERT_FALSE(guard);
        EXPECT_EQ(guard.error().message(), c.message);
        EXPECT_TRUE(rig.take_calls().empty());
        EXPECT_FALSE(fs::exists(rig.path));
    }
}

// What an earlier guard of the run could not undo is carried, not written over.
TEST(RouteGuard, ANewGuardKeepsWhatAnEarlierOneCouldNotUndo) {
    if (::geteuid() != 0) GTEST_SKIP() << "the state file is trusted only when root owns it";
    Rig rig;
    {
        auto first = rig.apply(rig.config());
        ASSERT_TRUE(first);
        rig.failing.insert("remove_nrpt");
    }
    auto left = route_state_from_json(slurp(rig.path));
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->nrpt_dot_rule);
    // Still refused: the new guard's record keeps the rule next to its own changes.
    auto second = rig.apply(rig.config({}, "127.0.0.1"));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->state().nrpt_dot_rule);
    auto recorded = route_state_from_json(slurp(rig.path));
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(recorded->nrpt_dot_rule);
    rig.failing.clear();
    second->rollback();
    EXPECT_FALSE(fs::exists(rig.path));
    EXPECT_FALSE(rig.nrpt_present);
}

// Each attempt has an adapter of its own. What an earlier one left on its adapter that still
// exists cannot be taken over: the start ends, naming it; a host route other than this
// session's neither. This session's own host route, left by an earlier one, is carried.
TEST(RouteGuard, LeftoversThatCannotBeCarriedEndTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "the state file is trusted only when root owns it";
    const std::uint64_t new_luid = platform::luid_of(53, 8);
    const std::string new_guid = "{" + platform::interface_guid_of("nolt0", 8).to_string() + "}";
    {
        Rig rig;
        rig.machine->model.interfaces.push_back(model_interface(8, new_luid, "nolt0"));
        {
            auto first = rig.apply(rig.config());
            ASSERT_TRUE(first);
            rig.failing.insert("delete_route 0.0.0.0/1");
        }
        LogCapture log;
        auto second = apply_routes_with_ops(rig.config(), rig.path, new_luid, new_guid, rig.ops(), rig.probes());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message(),
                  "route changes of an earlier session are still in force and cannot be carried into this session: the "
                  "covering routes 0.0.0.0/1 on the tunnel adapter " +
                      kTunGuidText +
                      " (LUID 0x35000007000000), which still exists (remove that adapter, for example in Device "
                      "Manager, and they go with it). Remove them by hand, then delete " +
                      rig.path.string());
        auto left = route_state_from_json(slurp(rig.path));
        ASSERT_TRUE(left);
        EXPECT_EQ(left->routes.size(), 1u);
        EXPECT_EQ(left->adapter_luid, kTunLuid);
        auto check = check_route_leftovers(rig.path, make_address("203.0.113.9"));
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().message(), second.error().message());
        // Once the route could be removed, the next start goes on.
        rig.failing.clear();
        rig.tunnel_luid = new_luid;
        auto third = apply_routes_with_ops(rig.config(), rig.path, new_luid, new_guid, rig.ops(), rig.probes());
        ASSERT_TRUE(third) << third.error().one_line();
    }
    for (bool gateway_moved : {false, true}) {
        SCOPED_TRACE(gateway_moved ? "the gateway moved" : "the same host route");
        Rig rig;
        {
            auto first = rig.apply(rig.config());
            ASSERT_TRUE(first);
            rig.failing.insert("DeleteIpForwardEntry2");
        }
        if (gateway_moved) rig.machine->model.routes[0] = model_route(kEthLuid, kEthIndex, "0.0.0.0", 0, "192.168.1.254", 25);
        auto check = check_route_leftovers(rig.path, make_address("203.0.113.9"));
        LogCapture log;
        auto second = rig.apply(rig.config());
        if (gateway_moved) {
            ASSERT_FALSE(check);
            EXPECT_TRUE(check.error().message().find("the host route to 203.0.113.9 via 192.168.1.1 (PowerShell: "
                                                     "Remove-NetRoute -DestinationPrefix 203.0.113.9/32 -NextHop "
                                                     "192.168.1.1 -Confirm:$false)") != std::string::npos)
                << check.error().message();
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().message(), check.error().message());
            continue;
        }
        ASSERT_TRUE(check) << check.error().one_line();
        ASSERT_TRUE(second) << second.error().one_line();
        EXPECT_TRUE(log.has("warning carrying route changes an earlier session could not undo into this session's "
                            "record, to be undone when it ends: the host route to 203.0.113.9 via 192.168.1.1"));
        EXPECT_EQ(second->state().server_route,
                  (ServerRoute{make_address("203.0.113.9"), make_address("192.168.1.1"), kEthLuid}));
        rig.failing.clear();
        second->rollback();
        EXPECT_FALSE(fs::exists(rig.path));
        EXPECT_EQ(rig.machine->model.routes, pristine_machine()->model.routes);
    }
}

// The IPv6 clearing call only where IPv6 servers were set: an adapter without IPv6 may
// refuse it, which would leave a record behind every clean stop.
TEST(RouteGuard, ClearsTheIpv6DnsServersOnlyWhereItSetThem) {
    Rig rig;
    {
        auto guard = rig.apply(rig.config({make_address("10.8.0.1")}));
        ASSERT_TRUE(guard);
        rig.take_calls();
    }
    const auto undo = rig.take_calls();
    EXPECT_EQ(std::count(undo.begin(), undo.end(), "SetInterfaceDnsSettings"), 1);
    EXPECT_FALSE(fs::exists(rig.path));
}

// The production wiring: the adapter found by its index, the covering routes through the
// IP Helper, and the real verification finding the probes on the tunnel adapter.
TEST(RouteGuard, ProductionOperationsEndToEndOnTheModel) {
    Rig rig;
    ScopedEnv window{"NOLT_ROUTE_VERIFY_TIMEOUT_MS", "0"};
    {
        auto guard = apply_tunnel_routes(rig.config({}), rig.path);
        ASSERT_TRUE(guard) << guard.error().one_line();
        EXPECT_EQ(guard->adapter_luid(), kTunLuid);
        EXPECT_EQ(*best_route_luid(make_address("1.1.1.1")), kTunLuid);
        EXPECT_EQ(*best_route_luid(make_address("2606:4700:4700::1111")), kTunLuid);
        EXPECT_EQ(*best_route_luid(make_address("203.0.113.9")), kEthLuid);  // pinned to the gateway
    }
    rig.expect_pristine();
    EXPECT_FALSE(fs::exists(rig.path));
    // IPv6 turned off on the adapter: it has no IPv6 interface, so IPv6 stays on the
    // machine's own routes, and the watchdog's checks pass all the same.
    rig.machine->model.interfaces[1].ipv6.reset();
    {
        auto guard = apply_tunnel_routes(rig.config({}), rig.path);
        ASSERT_TRUE(guard) << guard.error().one_line();
        EXPECT_EQ(*best_route_luid(make_address("1.1.1.1")), kTunLuid);
        EXPECT_EQ(*best_route_luid(make_address("2606:4700:4700::1111")), kEthLuid);
        EXPECT_TRUE(recheck_routes_via_tunnel(kTunLuid, production_watchdog_ops()));
    }
    EXPECT_EQ(rig.machine->model.routes, pristine_machine()->model.routes);
    EXPECT_FALSE(fs::exists(rig.path));
    auto missing = apply_tunnel_routes({"nolt0", {}, 99, make_address("203.0.113.9")}, rig.path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "ConvertInterfaceIndexToLuid failed (Win32 error 2)");
    EXPECT_FALSE(fs::exists(rig.path));
}

TEST(RouteGuard, Ipv6PrefixTexts) {
    auto ok = parse_ipv6_prefix("8000::/1");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->prefix, make_address("8000::"));
    EXPECT_EQ(ok->prefix_len, 1);
    EXPECT_EQ(parse_ipv6_prefix("::/255")->prefix_len, 255);
    for (const char* bad : {"::", "::/256", "1.2.3.4/1", "::/x", "::/-1"}) {
        auto r = parse_ipv6_prefix(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), std::string("invalid prefix '") + bad + "'");
    }
}

// --- start-up repair

// The guard of a crashed run: never destroyed, so its rollback never runs.
void crash(RouteGuard&& g) {
    static auto* never_dropped = new std::vector<RouteGuard*>;
    never_dropped->push_back(new RouteGuard(std::move(g)));
}

// A crash right after any write, before the change it announces, or after the change and
// before the next write (which finds the temporary file of the write it was in): the next
// start restores the machine completely and removes both files.
TEST(RouteRepair, FromEveryStateACrashCanLeave) {
    if (::geteuid() != 0) GTEST_SKIP() << "the state file is trusted only when root owns it";
    for (std::size_t step = 0; step < kApplyCalls.size(); ++step) {
        for (bool change_made : {false, true}) {
            SCOPED_TRACE(kApplyCalls[step] + (change_made ? " made" : " not made"));
            Rig rig;
            const fs::path temp = route_state_temp_path(rig.path);
            std::size_t seen = 0;
            rig.before_change = [&](const std::string&) {
                if (seen++ != step) return;
                if (change_made) std::ofstream(temp) << "{ half";
                else rig.failing.insert(kApplyCalls[step]);
            };
            AppliedState identities;
            identities.adapter_luid = kTunLuid;
            identities.adapter_guid = kTunGuidText;
            ASSERT_TRUE(write_route_state(rig.path, identities));
            {
                RouteGuard running(identities, rig.path, rig.config(), rig.ops(), rig.probes());
                EXPECT_EQ(running.apply().ok(), change_made && step + 1 == kApplyCalls.size());
                crash(std::move(running));
            }
            rig.before_change = nullptr;
            rig.failing.clear();

            LogCapture log;
            EXPECT_TRUE(restore_leftover_route_state(rig.path, rig.ops()));
            EXPECT_EQ(log.has("warning removed leftover state temp file " + temp.string()), change_made);
            EXPECT_TRUE(log.has("warning found leftover route state at " + rig.path.string() +
                                "; restoring system routing"));
            EXPECT_FALSE(fs::exists(rig.path));
            EXPECT_FALSE(fs::exists(temp));
            rig.expect_pristine();
        }
    }
}

// A run killed in a session: its record stays, and the covering routes on its adapter go
// with the process (the adapter itself is the caller's to remove or replace).
void crash_in_session(Rig& rig) {
    auto running = rig.apply(rig.config());
    ASSERT_TRUE(running);
    crash(std::move(running).value());
    std::erase_if(rig.machine->model.routes,
                  [](const platform::MibIpForwardRow2& r) { return r.interface_luid == kTunLuid; });
}

// A run killed in a session leaves its record; its adapter goes with the process, taking
// the covering routes, metrics and DNS servers with it. The next start undoes the rest and
// comes up on an adapter of its own; a policy rule that still cannot be removed is carried
// into the new record and removed at its end.
TEST(RouteRepair, AfterACrashTheNextStartComesUpOnANewAdapter) {
    if (::geteuid() != 0) GTEST_SKIP() << "the state file is trusted only when root owns it";
    const std::uint64_t new_luid = platform::luid_of(53, 8);
    const std::string new_guid = "{" + platform::interface_guid_of("nolt0", 8).to_string() + "}";
    for (bool rule_stuck : {false, true}) {
        SCOPED_TRACE(rule_stuck ? "the rule cannot be removed" : "the rule is removed");
        Rig rig;
        ASSERT_NO_FATAL_FAILURE(crash_in_session(rig));
        auto& m = rig.machine->model;
        m.interfaces.erase(m.interfaces.begin() + 1);
        m.interfaces.push_back(model_interface(8, new_luid, "nolt0"));
        ASSERT_NE(new_guid, kTunGuidText);
        if (rule_stuck) rig.failing.insert("remove_nrpt");
        rig.take_calls();
        {
            LogCapture log;
            EXPECT_TRUE(restore_leftover_route_state(rig.path, rig.ops()));
            EXPECT_EQ(rig.take_calls(), (std::vector<std::string>{"remove_nrpt", "DeleteIpForwardEntry2"}));
            EXPECT_EQ(log.count("info the tunnel adapter " + kTunGuidText +
                                " of an earlier session is gone (LUID 0x35000007000000 not found); its covering routes, "
                                "interface metrics and DNS servers went with it\n"),
                      1u);
            EXPECT_FALSE(log.has("failed to clear adapter DNS"));
            EXPECT_EQ(fs::exists(rig.path), rule_stuck);
        }
        rig.tunnel_luid = new_luid;
        LogCapture log;
        {
            auto next = apply_routes_with_ops(rig.config(), rig.path, new_luid, new_guid, rig.ops(), rig.probes());
            ASSERT_TRUE(next) << next.error().one_line();
            EXPECT_EQ(next->state().nrpt_dot_rule, true);
            EXPECT_EQ(next->state().adapter_luid, new_luid);
            EXPECT_EQ(log.count("warning carrying route changes"), rule_stuck ? 1u : 0u);
            rig.failing.clear();
        }
        EXPECT_FALSE(fs::exists(rig.path));
        EXPECT_FALSE(rig.nrpt_present);
        EXPECT_EQ(m.routes, pristine_machine()->model.routes);
    }
}

// A run killed in a session, its adapter gone with the process, and NDIS gives the freed LUID
// to another VPN's new adapter, which covers the default route with the same two halves and
// keeps its own metric and DNS server. The repair knows the record's adapter by its GUID:
// it touches nothing on that adapter, even where the adapter would refuse a change (the
// metric here), says whose the LUID is now, and leaves nothing to refuse a start over.
TEST(RouteRepair, ALuidGivenToAnotherAdapterAfterACrashIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "the state file is trusted only when root owns it";
    Rig rig;
    ASSERT_NO_FATAL_FAILURE(crash_in_session(rig));
    auto& m = rig.machine->model;
    platform::ModelInterface other = model_interface(kTunIndex + 5, kTunLuid, "othervpn");
    other.ipv4->use_automatic_metric = other.ipv6->use_automatic_metric = false;
    other.ipv4->metric = other.ipv6->metric = 5;
    other.dns_ipv4 = u"10.99.0.1";
    m.interfaces[1] = other;
    auto expected_routes = pristine_machine()->model.routes;
    for (const char* prefix : {"0.0.0.0", "128.0.0.0", "::", "8000::"}) {
        m.routes.push_back(build_forward_row(kTunLuid, make_address(prefix), 1, std::nullopt));
        expected_routes.push_back(m.routes.back());
    }
    rig.failing.insert("SetIpInterfaceEntry");
    rig.take_calls();

    LogCapture log;
    ASSERT_TRUE(restore_leftover_route_state(rig.path, rig.ops()));
    EXPECT_EQ(rig.take_calls(), (std::vector<std::string>{"remove_nrpt", "DeleteIpForwardEntry2"}));
    EXPECT_EQ(log.count("info the tunnel adapter " + kTunGuidText +
                        " of an earlier session is gone (LUID 0x35000007000000 now belongs to another adapter, which "
                        "is left alone); its covering routes, interface metrics and DNS servers went with it\n"),
              1u)
        << log.text();
    EXPECT_EQ(m.routes, expected_routes);
    EXPECT_EQ(m.interfaces[1].ipv4, other.ipv4);
    EXPECT_EQ(m.interfaces[1].ipv6, other.ipv6);
    EXPECT_EQ(m.interfaces[1].dns_ipv4, u"10.99.0.1");
    EXPECT_FALSE(fs::exists(rig.path));
    EXPECT_TRUE(check_route_leftovers(rig.path, make_address("203.0.113.9")));
}

// The leftover check judges the recorded adapter as the repair does: what is recorded on it
// went with it when no interface has its LUID, or the one that has it has another GUID; a
// record without a GUID can only be judged by its LUID. It changes nothing and says nothing
// of an adapter gone (the next rollback does); the production table asks the same.
TEST(RouteGuard, TheLeftoverCheckAsksWhetherTheRecordedAdapterIsGone) {
    if (::geteuid() != 0) GTEST_SKIP() << "the state file is trusted only when root owns it";
    const auto removed = [](Rig& rig) { rig.machine->model.interfaces.erase(rig.machine->model.interfaces.begin() + 1); };
    const auto reused = [](Rig& rig) {
        rig.machine->model.interfaces[1] = model_interface(kTunIndex + 5, kTunLuid, "othervpn");
    };
    struct Case {
        std::string name;
        std::function<void(Rig&)> arrange;
        bool guid_recorded;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"the adapter still there", [](Rig&) {}, true, true},
        {"the adapter gone", removed, true, false},
        {"its LUID another adapter's now", reused, true, false},
        {"the adapter gone, no GUID recorded", removed, false, false},
        {"its LUID another adapter's now, no GUID recorded", reused, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        AppliedState left;
        left.adapter_luid = kTunLuid;
        if (c.guid_recorded) left.adapter_guid = kTunGuidText;
        left.routes = {{make_address("0.0.0.0"), 1, std::nullopt}};
        left.interface_metrics = {{platform::kAfInet, true, 25}};
        ASSERT_TRUE(write_route_state(rig.path, left));
        const std::string text = slurp(rig.path);
        c.arrange(rig);
        rig.take_calls();
        LogCapture log;
        for (bool production : {false, true}) {
            auto checked = production ? check_route_leftovers(rig.path, make_address("203.0.113.9"))
                                      : check_route_leftovers(rig.path, make_address("203.0.113.9"), rig.ops());
            EXPECT_EQ(checked.ok(), !c.refused) << (checked ? std::string() : checked.error().one_line());
            if (!checked) {
                EXPECT_TRUE(checked.error().message().find("the covering routes 0.0.0.0/1, the interface metrics on "
                                                           "the tunnel adapter") != std::string::npos)
                    << checked.error().message();
            }
        }
        EXPECT_TRUE(rig.take_calls().empty());
        EXPECT_EQ(slurp(rig.path), text);
        EXPECT_FALSE(log.has("of an earlier session is gone"));
    }
}

// A host route whose physical interface is gone (a USB adapter unplugged) went with it, even
// where the system refuses to delete it; on an interface that is there, a refusal keeps it.
TEST(RouteRepair, AHostRouteOnAVanishedInterfaceCountsAsUndone) {
    for (bool unplugged : {true, false}) {
        SCOPED_TRACE(unplugged ? "unplugged" : "still there");
        Rig rig;
        rig.failing.insert("DeleteIpForwardEntry2");
        AppliedState s;
        s.server_route = ServerRoute{make_address("203.0.113.9"), make_address("192.168.1.1"),
                                     unplugged ? platform::luid_of(6, 42) : kEthLuid};
        LogCapture log;
        const AppliedState left = rollback_applied_state(s, rig.ops());
        EXPECT_EQ(left.is_empty(), unplugged);
        EXPECT_EQ(log.has("info the interface of the host route to 203.0.113.9 is gone"), unplugged);
    }
}

TEST(RouteRepair, CleanStartUntrustedAndUnreadableFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "the state file is trusted only when root owns it";
    Rig rig;
    {
        LogCapture log;
        EXPECT_TRUE(restore_leftover_route_state(rig.path, rig.ops()));
        EXPECT_EQ(log.text(), "");
        EXPECT_FALSE(fs::exists(rig.path));
    }
    AppliedState s;
    s.adapter_luid = kTunLuid;
    s.routes = {{make_address("0.0.0.0"), 1, std::nullopt}};
    const std::string text = route_state_to_json(s);
    // The damaged records a start has moved aside, each removed once looked at.
    auto take_kept = [&rig] {
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(rig.dir.path()))
            if (e.path().filename().string().starts_with("route_state.damaged-")) kept.push_back(e.path());
        return kept;
    };
    // A record refused unread is never followed, read or acted on, and never written over:
    // it is moved aside whole, whatever stands there.
    struct Refused {
        const char* what;
        std::function<void()> plant;
        std::string reason;
        std::function<void(const fs::path& kept)> check;
    };
    const Refused refused[] = {
        {"a link in the file's place",
         [&] {
             std::ofstream(rig.dir.path() / "real.json") << text;
             fs::create_symlink(rig.dir.path() / "real.json", rig.path);
         },
         "",
         [&](const fs::path& kept) {
             EXPECT_TRUE(fs::is_symlink(kept));
             EXPECT_EQ(slurp(rig.dir.path() / "real.json"), text);
         }},
        // A file an ordinary user owns could have been planted.
        {"a file an ordinary user owns",
         [&] {
             std::ofstream(rig.path) << text;
             ASSERT_EQ(::chown(rig.path.c_str(), 65534, 65534), 0);
         },
         ": file owner is neither SYSTEM nor Administrators",
         [&](const fs::path& kept) { EXPECT_EQ(slurp(kept), text); }},
        {"a folder", [&] { fs::create_directories(rig.path / "inside"); },
         ": " + rig.path.string() + " is a folder, not a file",
         [&](const fs::path& kept) { EXPECT_TRUE(fs::is_directory(kept / "inside")); }},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        r.plant();
        LogCapture log;
        EXPECT_TRUE(restore_leftover_route_state(rig.path, rig.ops()));
        EXPECT_TRUE(log.has("warning refusing to restore from untrusted route state " + rig.path.string() + r.reason))
            << log.text();
        EXPECT_TRUE(rig.take_calls().empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(rig.path)));
        const auto kept = take_kept();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(log.has("; moved it to " + kept[0].string() +
                            " for manual inspection: the routes it listed may remain and must be checked by hand"));
        r.check(kept[0]);
        fs::remove_all(kept[0]);
    }
    {
        // A damaged record is moved aside before the new session's record is written.
        const std::string damaged = R"({"dns_servers":[],"interface_metrics":[]})";
        std::ofstream(rig.path) << damaged;
        LogCapture log;
        EXPECT_TRUE(restore_leftover_route_state(rig.path, rig.ops()));
        EXPECT_TRUE(log.has("warning could not parse route state file (missing field `routes`"));
        EXPECT_TRUE(log.has("must be checked by hand"));
        EXPECT_FALSE(fs::exists(rig.path));
        EXPECT_TRUE(rig.take_calls().empty());
        ASSERT_TRUE(write_route_state(rig.path, s));
        const auto kept = take_kept();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(log.has("moved it to " + kept[0].string() + " for manual inspection"));
        EXPECT_EQ(slurp(kept[0]), damaged);
        fs::remove(rig.path);
    }
    {
        // A partial repair keeps only what failed, with both identities.
        s.adapter_guid = kTunGuidText;
        s.dns_servers = {make_address("10.8.0.1")};
        ASSERT_TRUE(write_route_state(rig.path, s));
        rig.failing.insert("SetInterfaceDnsSettings");
        LogCapture log;
        EXPECT_TRUE(restore_leftover_route_state(rig.path, rig.ops()));
        EXPECT_TRUE(log.has("warning route restore incomplete; keeping " + rig.path.string() + " for the next start"));
        AppliedState left;
        left.adapter_luid = kTunLuid;
        left.adapter_guid = kTunGuidText;
        left.dns_servers = s.dns_servers;
        EXPECT_EQ(slurp(rig.path), route_state_to_json(left));
    }
}

}  // namespace
}  // namespace nolt::windows
