// The tunnel address wait and its duplicate-address finalisation, the route verification's
// window, and the watchdog, each on a clock and sleeps of the test's own.
#include "client/windows/routes_verify.hpp"

#include "routes_test_util.hpp"

#include <gtest/gtest.h>

namespace nolt::windows {
namespace {

using namespace test;
using namespace std::chrono_literals;

// A clock that moves only when something sleeps. With `stop_at`, that pause (counted from
// 1) and every later one say stop, as a run asked to stop does.
struct FakeClock {
    // Starts at the clock's epoch, which elapsed() subtracts again.
    Clock::time_point t{};
    std::vector<Clock::duration> sleeps;
    std::optional<std::size_t> stop_at;
    std::function<Clock::time_point()> now() {
        return [this] { return t; };
    }
    // Records the pause, moves the time by its full length and returns false once the run should
    // stop. The pause is counted before the test, so stop_at = 3 lets two pauses through and the
    // third says stop. The function holds a pointer to this clock, so the clock must stay in place
    // while it is in use.
    PollPause sleep() {
        return [this](Clock::duration d) {
            sleeps.push_back(d);
            t += d;
            return !(stop_at && sleeps.size() >= *stop_at);
        };
    }
    Clock::duration elapsed() const { return t - Clock::time_point{}; }
};

const auto kTunAddress = boost::asio::ip::make_address_v4("10.8.0.2");

// --- the address

struct AddressRig {
    // The rig's functions point back into the rig, so a test can change the fields below after
    // ops() was called, but must keep the rig alive and unmoved.
    FakeClock clock;
    // The lookup's answers, in order; the last one repeats.
    std::vector<std::uint32_t> codes{0};
    std::size_t lookups = 0;
    // The defaults describe an address that is there, usable and on the tunnel adapter; each test
    // changes only what it is about.
    platform::DadState dad = platform::DadState::Preferred;
    std::uint64_t row_luid = kTunLuid;
    std::optional<platform::MibUnicastIpAddressRow> written;

    AddressOps ops() {
        AddressOps o;
        // Plays back one code per call: 0 gives a row, any other value an error that carries the
        // code. With {2, 2, 2, 0} the first three calls fail and the fourth and later ones
        // succeed. The list must not be empty, or size() - 1 would wrap around.
        o.lookup = [this](std::uint64_t luid, const boost::asio::ip::address_v4&)
            -> Result<platform::MibUnicastIpAddressRow, AddressLookupError> {
            const auto code = codes[std::min(lookups++, codes.size() - 1)];
            if (code != 0)
                return fail(AddressLookupError{code, make_error("GetUnicastIpAddressEntry failed (Win32 error {})", code)});
            platform::MibUnicastIpAddressRow row;
            // Normally echoes the LUID that was asked for; a different row_luid plays an address
            // that lives on another interface.
            row.interface_luid = row_luid == kTunLuid ? luid : row_luid;
            row.dad_state = dad;
            row.on_link_prefix_length = 24;
            return row;
        };
        o.sleep = clock.sleep();
        o.now = clock.now();
        // Keeps the row instead of changing a system table, so a test can see both whether a write
        // happened and what it held.
        o.set = [this](const platform::MibUnicastIpAddressRow& r) -> Status {
            written = r;
            return {};
        };
        return o;
    }
};

// Covers the four ways the wait can go: found at the first look, found after some pauses, ended by
// an error that waiting cannot cure, and out of time.
TEST(TunnelAddress, WaitPollsOnlyWhileTheAddressIsNotThereYet) {
    {
        AddressRig rig;
        LogCapture log;
        ASSERT_TRUE(wait_for_tunnel_address_with(kTunLuid, kTunAddress, 10s, rig.ops()));
        EXPECT_TRUE(rig.clock.sleeps.empty());
        EXPECT_EQ(log.text(), "info tunnel address 10.8.0.2 present in the unicast table after 0ns\n");
    }
    {
        // Three failed looks are each followed by a 250 ms pause, so the fourth look succeeds at
        // 750 ms.
        AddressRig rig;
        rig.codes = {2, 2, 2, 0};
        LogCapture log;
        ASSERT_TRUE(wait_for_tunnel_address_with(kTunLuid, kTunAddress, 10s, rig.ops()));
        EXPECT_EQ(rig.clock.sleeps, std::vector<Clock::duration>(3, 250ms));
        EXPECT_TRUE(log.has("present in the unicast table after 750ms"));
    }
    // Unlike code 2, these codes end the wait at the first look: the lookup's own error comes back
    // and no pause is made.
    for (std::uint32_t code : {1168u, 87u}) {
        AddressRig rig;
        rig.codes = {code};
        auto r = wait_for_tunnel_address_with(kTunLuid, kTunAddress, 10s, rig.ops());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("GetUnicastIpAddressEntry failed (Win32 error {})", code));
        EXPECT_TRUE(rig.clock.sleeps.empty());
    }
    {
        // The address never appears. The error names the window, and its first cause is the
        // lookup's error, so the Win32 code is not lost. The ten seconds pass on the fake clock
        // only.
        AddressRig rig;
        rig.codes = {2};
        auto r = wait_for_tunnel_address_with(kTunLuid, kTunAddress, 10s, rig.ops());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "tunnel address 10.8.0.2 did not appear in the unicast table within 10s");
        EXPECT_EQ(r.error().causes().front(), "GetUnicastIpAddressEntry failed (Win32 error 2)");
        EXPECT_EQ(rig.clock.elapsed(), 10s);
    }
}

// The outcome depends on the row's interface as well as its DAD state: a row on another interface
// is refused even when its state is Preferred.
TEST(TunnelAddress, DadStateIsForcedRefusedOrLeftAlone) {
    struct Case {
        platform::DadState dad;
        std::uint64_t row_luid;
        bool ok, written;
        const char* message;  // error, or the log line
    };
    // The LUID in the last message is the Ethernet one in hex: type 6 shifted by 48 bits plus
    // index 2 shifted by 24 gives 0x6000002000000.
    const Case cases[] = {
        {platform::DadState::Preferred, kTunLuid, true, false,
         "info tunnel address 10.8.0.2 already usable (DAD state Preferred)\n"},
        {platform::DadState::Tentative, kTunLuid, true, true,
         "info tunnel address 10.8.0.2 forced past duplicate address detection (DAD is meaningless on the "
         "point-to-point tunnel interface)\n"},
        {platform::DadState::Duplicate, kTunLuid, false, false, "tunnel address 10.8.0.2 is a DAD duplicate; refusing to connect"},
        {platform::DadState::Preferred, kEthLuid, false, false,
         "tunnel address 10.8.0.2 lives on a different interface (luid 0x6000002000000); refusing to touch it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        AddressRig rig;
        rig.dad = c.dad;
        rig.row_luid = c.row_luid;
        LogCapture log;
        auto st = finalize_tunnel_address_dad_with(kTunLuid, kTunAddress, rig.ops());
        ASSERT_EQ(st.ok(), c.ok);
        // A success is compared with the whole log, so an additional line would fail the test; a
        // refusal is compared with the error's message.
        if (c.ok) {
            EXPECT_EQ(log.text(), c.message);
        } else {
            EXPECT_EQ(st.error().message(), c.message);
        }
        // Only the Tentative row is written back. A refused address must be left as it was, and a
        // usable one needs no write.
        EXPECT_EQ(rig.written.has_value(), c.written);
        if (c.written) {
            EXPECT_EQ(rig.written->dad_state, platform::DadState::Preferred);
        }
        // A duplicate is also logged as an error, besides the refusal that is returned.
        if (c.dad == platform::DadState::Duplicate) {
            EXPECT_TRUE(log.has("error tunnel address 10.8.0.2 conflicts with another host (DAD duplicate)"));
        }
    }
}

// --- the verification

struct ProbeRig {
    FakeClock clock;
    // Which lookup pass first finds both probes on the tunnel (none: never).
    std::optional<std::size_t> good_from;
    bool ipv6_elsewhere = false;
    std::vector<std::string> dumps;

    RouteProbeOps ops() {
        RouteProbeOps o;
        // The number of pauses so far tells which pass is running, since the first pass comes
        // before any pause. With good_from = 3, passes 0, 1 and 2 see IPv4 on Ethernet and pass 3
        // sees it on the tunnel. IPv6 does not follow good_from; ipv6_elsewhere alone decides it.
        o.route_lookup = [this](const IpAddr& d) -> Result<std::uint64_t> {
            if (d.is_v6()) return ipv6_elsewhere ? kEthLuid : kTunLuid;
            const std::size_t passes_done = clock.sleeps.size();
            return good_from && passes_done >= *good_from ? kTunLuid : kEthLuid;
        };
        // Records which probe was dumped, so a test can tell a dump on the last pass from one on
        // every pass.
        o.debug_dump = [this](const IpAddr& d, std::uint64_t) { dumps.push_back(d.to_string()); };
        o.sleep = clock.sleep();
        o.now = clock.now();
        return o;
    }
};

TEST(RouteVerification, RetriesWithinTheWindowAndDumpsOnlyOnTheFinalPass) {
    {
        ProbeRig rig;
        rig.good_from = 3;  // the routes reach the tunnel after 600 ms: seen on the pass at 750 ms
        LogCapture log;
        ASSERT_TRUE(verify_routes_via_tunnel_with(kTunLuid, true, 10s, rig.ops()));
        EXPECT_TRUE(log.has("info route lookups resolve via the tunnel adapter after 750ms"));
        EXPECT_TRUE(rig.dumps.empty());
    }
    {
        // A window of zero still allows one pass, which is then also the final one: it dumps and
        // fails without a pause. Only the IPv4 probe is dumped, as IPv6 resolves to the tunnel
        // here.
        ProbeRig rig;
        auto st = verify_routes_via_tunnel_with(kTunLuid, true, 0s, rig.ops());
        ASSERT_FALSE(st);
        EXPECT_TRUE(rig.clock.sleeps.empty());
        EXPECT_EQ(rig.dumps, std::vector<std::string>{"1.1.1.1"});
        EXPECT_EQ(st.error().message(),
                  "route lookup for 1.1.1.1 does not resolve via the tunnel adapter; refusing to connect with a "
                  "leaking route table");
    }
    {
        // IPv4 is right from the first pass, so IPv6 alone keeps the check failing until the
        // window ends. The address is dumped once, although its lookup was wrong on each pass.
        ProbeRig rig;
        rig.good_from = 0;
        rig.ipv6_elsewhere = true;
        auto st = verify_routes_via_tunnel_with(kTunLuid, true, 1500ms, rig.ops());
        ASSERT_FALSE(st);
        EXPECT_EQ(rig.clock.elapsed(), 1500ms);
        EXPECT_EQ(rig.dumps, std::vector<std::string>{"2606:4700:4700::1111"});
        EXPECT_NE(st.error().message().find("route lookup for 2606:4700:4700::1111 does not resolve"), std::string::npos);
    }
}

// Both polls give up at the first pause that says stop, with no further look.
TEST(BlockingPolls, EndAtThePauseThatSaysStop) {
    {
        AddressRig rig;
        rig.codes = {2};
        rig.clock.stop_at = 3;
        auto r = wait_for_tunnel_address_with(kTunLuid, kTunAddress, 10s, rig.ops());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "stopped waiting for tunnel address 10.8.0.2: shutdown requested");
        EXPECT_EQ(rig.lookups, 3u);
        EXPECT_EQ(rig.clock.sleeps.size(), 3u);
    }
    {
        ProbeRig rig;
        rig.clock.stop_at = 2;
        auto st = verify_routes_via_tunnel_with(kTunLuid, true, 10s, rig.ops());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "route verification stopped: shutdown requested");
        EXPECT_EQ(rig.clock.sleeps.size(), 2u);
        EXPECT_TRUE(rig.dumps.empty());
    }
}

TEST(RouteVerification, WindowFromTheEnvironment) {
    struct Case {
        const char* value;
        Clock::duration window;
        const char* warning;
    };
    // Zero is a valid count. An empty value counts as set and gets the warning for a bad one,
    // while an unset variable gives the default silently.
    const Case cases[] = {
        {nullptr, 10s, ""},
        {"1500", 1500ms,
         "warning NOLT_ROUTE_VERIFY_TIMEOUT_MS is set; route verification retries for 1500ms (development override "
         "\u2014 never set this in production)\n"},
        {"0", 0ms, "warning NOLT_ROUTE_VERIFY_TIMEOUT_MS is set; route verification retries for 0ms"},
        {"abc", 10s,
         "warning NOLT_ROUTE_VERIFY_TIMEOUT_MS is set but not a valid millisecond count ('abc'); using the default 10s\n"},
        {"", 10s, "not a valid millisecond count (''); using the default 10s"},
        {"-5", 10s, "not a valid millisecond count ('-5')"},
        {"15\xff", 10s, ""},  // not Unicode: as if unset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Made anew for each case, so the value is restored before the next one starts.
        ScopedEnv env("NOLT_ROUTE_VERIFY_TIMEOUT_MS", c.value);
        LogCapture log;
        EXPECT_EQ(route_verify_timeout(), c.window);
        // An empty warning means that nothing may be logged; otherwise the text need only occur in
        // the log, so some cases give just a part of the line.
        if (*c.warning == 0) {
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_TRUE(log.has(c.warning)) << log.text();
        }
    }
}

// --- the watchdog

struct WatchRig {
    // Counts finished ticks and so serves as the rig's clock: the failure starts when it reaches
    // fail_at_tick and then stays. With the default of 0 the very first check fails.
    std::size_t ticks = 0;
    std::size_t fail_at_tick = 0;  // the check made after this many ticks fails
    enum { AdapterDown, Ipv4Moved, LookupFails } how = AdapterDown;

    WatchdogOps ops() {
        WatchdogOps o;
        o.adapter_check = [this](std::uint64_t) -> Status {
            if (ticks >= fail_at_tick && how == AdapterDown) return fail(Error("adapter is not up (OperStatus 2)"));
            return {};
        };
        // Each kind of failure touches one address family only, so the probe named in the error
        // shows which lookup was noticed.
        o.route_lookup = [this](const IpAddr& d) -> Result<std::uint64_t> {
            if (ticks >= fail_at_tick && d.is_v4() && how == Ipv4Moved) return kEthLuid;
            if (ticks >= fail_at_tick && d.is_v6() && how == LookupFails)
                return fail(Error("GetBestRoute2 failed (Win32 error 1231)"));
            return kTunLuid;
        };
        // Reports IPv6 as present so that the IPv6 probe is made too; the LookupFails case depends
        // on it.
        o.has_ipv6 = [](std::uint64_t) -> Result<bool> { return true; };
        return o;
    }
    // Runs the watchdog to its end on a private io_context. The tick only counts and returns at
    // once, so no real time passes. The watchdog ends when a check fails, so the rig must be set
    // to fail at some tick, or run() would not return.
    Status run() {
        asio::io_context io;
        std::optional<Status> result;
        asio::co_spawn(
            io,
            route_watchdog_with(kTunLuid, ops(),
                                [this]() -> awaitable<void> {
                                    ++ticks;
                                    co_return;
                                }),
            [&](std::exception_ptr e, Status st) {
                // Thrown from the completion handler, an exception leaves through io.run() and
                // fails the test instead of being lost.
                if (e) std::rethrow_exception(e);
                result = std::move(st);
            });
        io.run();
        return std::move(*result);
    }
};

TEST(RouteWatchdog, ChecksAtOnceThenOnEveryTickUntilACheckFails) {
    struct Case {
        std::size_t fail_at_tick;
        // The enum has no name, so its type is taken from the member.
        decltype(WatchRig::how) how;
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        {1, WatchRig::AdapterDown,
         {"connection watchdog", "wintun adapter check failed", "adapter is not up (OperStatus 2)"}},
        {4, WatchRig::Ipv4Moved, {"connection watchdog", "route lookup for 1.1.1.1 no longer resolves via the tunnel adapter"}},
        {2, WatchRig::LookupFails,
         {"connection watchdog", "route lookup for 2606:4700:4700::1111 failed", "GetBestRoute2 failed (Win32 error 1231)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chain[1]);
        WatchRig rig;
        rig.fail_at_tick = c.fail_at_tick;
        rig.how = c.how;
        LogCapture log;
        auto st = rig.run();
        ASSERT_FALSE(st);
        // With fail_at_tick = 4, the checks after ticks 1 to 3 pass and the one after tick 4 ends
        // the watchdog; a missed check would leave a higher count.
        EXPECT_EQ(rig.ticks, c.fail_at_tick);  // the first check came with the first tick
        EXPECT_EQ(st.error().chain(), c.chain);
        EXPECT_EQ(log.count("error connection watchdog: "), 1u);
        EXPECT_TRUE(log.has("; treating the connection as lost"));
    }
}

// The real watchdog's first check needs no timer to expire: polling alone (which never
// waits) finishes it when the adapter is already down.
TEST(RouteWatchdog, FirstCheckRunsAtOnce) {
    auto machine = pristine_machine();
    // Index 1 is the tunnel adapter in pristine_machine(). It is down before the watchdog starts,
    // so the first check must already fail.
    machine->model.interfaces[1].oper_status = platform::kIfOperStatusDown;
    platform::ScopedIpHelperBackend backend(machine);
    asio::io_context io;
    std::optional<Status> result;
    asio::co_spawn(io, route_watchdog(kTunLuid, production_watchdog_ops()),
                   [&](std::exception_ptr, Status st) { result = std::move(st); });
    // The limit of 100 turns a watchdog that waits first into a failed assertion rather than a
    // test that hangs.
    for (int i = 0; i < 100 && !result; ++i) io.poll();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error().chain(), (std::vector<std::string>{"connection watchdog", "wintun adapter check failed",
                                                                  "adapter is not up (OperStatus 2)"}));
}

// The variable counts as asked for as soon as it is set, even to an empty value. The check is made
// twice because a dump limited to the first failure would give 1 instead of 2.
TEST(RouteWatchdog, DebugDumpOnEveryFailingCheckOnlyWhenAsked) {
    auto machine = pristine_machine();
    platform::ScopedIpHelperBackend backend(machine);
    // The cast gives both list elements the type const char*; with a bare nullptr the list's type
    // could not be deduced.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv env("NOLT_ROUTE_DEBUG", value);
        WatchRig rig;
        rig.how = WatchRig::Ipv4Moved;
        LogCapture log;
        EXPECT_FALSE(recheck_routes_via_tunnel(kTunLuid, rig.ops()));
        EXPECT_FALSE(recheck_routes_via_tunnel(kTunLuid, rig.ops()));
        EXPECT_EQ(log.count("warning route debug: best route for 1.1.1.1"), value ? 2u : 0u);
    }
}

}  // namespace
}  // namespace nolt::windows
