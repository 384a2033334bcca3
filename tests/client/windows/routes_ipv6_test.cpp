// Where the tunnel adapter has no IPv6 interface (IPv6 turned off), the route checks leave the
// IPv6 probe out; where it has one, an IPv6 probe that misses the tunnel still fails them. The
// watchdog asks the adapter again at every check. Only seams of the test's own: nothing here
// touches the system, so both targets run it.
#include "client/windows/routes_verify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nolt::windows {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kNoIpv6TunnelLuid = 0x35000007000000;
constexpr std::uint64_t kNoIpv6EthernetLuid = 0x6000002000000;
const std::string kProbeV4 = "1.1.1.1";
const std::string kProbeV6 = "2606:4700:4700::1111";

// Best routes: IPv4 through the tunnel, IPv6 through it only when `ipv6_via_tunnel`.
struct FamilyRoutes {
    bool ipv6_via_tunnel = false;
    std::vector<std::string> looked_up;

    std::function<Result<std::uint64_t>(const IpAddr&)> lookup() {
        return [this](const IpAddr& d) -> Result<std::uint64_t> {
            looked_up.push_back(d.to_string());
            return d.is_v4() || ipv6_via_tunnel ? kNoIpv6TunnelLuid : kNoIpv6EthernetLuid;
        };
    }
};

TEST(TunnelWithoutIpv6, VerificationProbesIpv6OnlyWhereTheAdapterHasIt) {
    struct Case {
        bool adapter_ipv6;
        bool ipv6_via_tunnel;
        std::string error;  // empty: verified
        std::vector<std::string> looked_up;
        std::vector<std::string> dumps;
    };
    const Case cases[] = {
        {false, false, "", {kProbeV4}, {}},
        {true, true, "", {kProbeV4, kProbeV6}, {}},
        // The window is over at once: a quiet pass, then the one that dumps and decides.
        {true, false,
         "route lookup for 2606:4700:4700::1111 does not resolve via the tunnel adapter; refusing to connect with a "
         "leaking route table",
         {kProbeV4, kProbeV6, kProbeV4, kProbeV6},
         {kProbeV6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "adapter IPv6 " << c.adapter_ipv6 << ", IPv6 via the tunnel "
                                          << c.ipv6_via_tunnel);
        FamilyRoutes routes;
        routes.ipv6_via_tunnel = c.ipv6_via_tunnel;
        std::vector<std::string> dumps;
        RouteProbeOps ops;
        ops.route_lookup = routes.lookup();
        ops.debug_dump = [&dumps](const IpAddr& d, std::uint64_t) { dumps.push_back(d.to_string()); };
        ops.sleep = [](Clock::duration) { return true; };
        const Status st = verify_routes_via_tunnel_with(kNoIpv6TunnelLuid, c.adapter_ipv6, 0s, ops);
        if (c.error.empty()) {
            EXPECT_TRUE(st) << st.error().one_line();
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.error);
        }
        EXPECT_EQ(routes.looked_up, c.looked_up);
        EXPECT_EQ(dumps, c.dumps);
    }
}

// Checks 1 and 2 find no IPv6 on the adapter, so IPv6 routing elsewhere does not matter to
// them; at check 3 the adapter answers otherwise.
TEST(TunnelWithoutIpv6, WatchdogAsksTheAdapterAtEveryCheck) {
    enum Answer { Absent, Present, Fails };
    struct Case {
        Answer third;
        std::vector<std::string> chain;
        std::size_t ipv6_lookups;
    };
    const Case cases[] = {
        // IPv6 came to the adapter after the routes were put in: its probe now counts, and
        // the lost session's next attempt puts the IPv6 routes in.
        {Present,
         {"connection watchdog", "route lookup for 2606:4700:4700::1111 no longer resolves via the tunnel adapter"},
         1},
        {Fails,
         {"connection watchdog", "wintun adapter check failed", "GetIpInterfaceEntry failed (Win32 error 31)"},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chain.back());
        FamilyRoutes routes;
        std::size_t ticks = 0;
        std::vector<std::uint64_t> asked;
        WatchdogOps ops;
        ops.adapter_check = [](std::uint64_t) -> Status { return {}; };
        ops.route_lookup = routes.lookup();
        ops.has_ipv6 = [&](std::uint64_t luid) -> Result<bool> {
            asked.push_back(luid);
            if (ticks < 3) return false;
            if (c.third == Fails) return fail(make_error("GetIpInterfaceEntry failed (Win32 error {})", 31));
            return c.third == Present;
        };
        auto tick = [&ticks]() -> awaitable<void> {
            ++ticks;
            co_return;
        };
        asio::io_context io;
        std::optional<Status> ended;
        asio::co_spawn(io, route_watchdog_with(kNoIpv6TunnelLuid, ops, tick), [&](std::exception_ptr e, Status st) {
            if (e) std::rethrow_exception(e);
            ended = std::move(st);
        });
        io.run();
        ASSERT_TRUE(ended);
        ASSERT_FALSE(*ended);
        EXPECT_EQ(ended->error().chain(), c.chain);
        EXPECT_EQ(ticks, 3u);
        EXPECT_EQ(asked, std::vector<std::uint64_t>(3, kNoIpv6TunnelLuid));
        EXPECT_EQ(std::count(routes.looked_up.begin(), routes.looked_up.end(), kProbeV6),
                  static_cast<std::ptrdiff_t>(c.ipv6_lookups));
        EXPECT_EQ(std::count(routes.looked_up.begin(), routes.looked_up.end(), kProbeV4),
                  static_cast<std::ptrdiff_t>(c.third == Fails ? 2 : 3));
    }
}

}  // namespace
}  // namespace nolt::windows
