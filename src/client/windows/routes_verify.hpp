#pragma once
// Checks that keep full-tunnel mode from leaking around the tunnel: the tunnel address's
// arrival and duplicate-address state, the route verification after the routes are applied,
// and the watchdog that keeps checking while connected.
#include "client/windows/routes_state.hpp"
#include "common/async.hpp"
#include "common/result.hpp"
#include "platform/ip_helper.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

namespace nolt::windows {

using Clock = std::chrono::steady_clock;

// The pause between two looks of a poll. false: stop polling now (the run is stopping);
// the poll then ends with an error saying so.
using PollPause = std::function<bool(Clock::duration)>;
// Sleeps the calling thread the whole time; never asks the poll to stop.
PollPause plain_pause();

// The public addresses whose best routes must go through the tunnel adapter, in order; the
// IPv6 one only where the adapter has IPv6 (`ipv6`), as only then do IPv6 routes lead to it.
std::vector<IpAddr> probe_destinations(bool ipv6);

struct RouteProbeOps {
    std::function<Result<std::uint64_t>(const IpAddr&)> route_lookup;
    std::function<void(const IpAddr&, std::uint64_t)> debug_dump;
    PollPause sleep;
    // The monotonic clock the window is measured on.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};
RouteProbeOps production_route_probe_ops();

struct WatchdogOps {
    std::function<Status(std::uint64_t)> adapter_check;
    std::function<Result<std::uint64_t>(const IpAddr&)> route_lookup;
    // Asked at every check, so the probes follow the adapter as it is now.
    std::function<Result<bool>(std::uint64_t)> has_ipv6;
};

// A lookup's failure carries the Windows code so the wait can tell "not there yet".
struct AddressLookupError {
    std::uint32_t code = 0;
    Error error;
};
struct AddressOps {
    std::function<Result<platform::MibUnicastIpAddressRow, AddressLookupError>(std::uint64_t,
                                                                               const boost::asio::ip::address_v4&)>
        lookup;
    PollPause sleep;
    std::function<Status(const platform::MibUnicastIpAddressRow&)> set;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};
AddressOps production_address_ops();

Result<platform::MibUnicastIpAddressRow> wait_for_tunnel_address(std::uint32_t if_index,
                                                                 const boost::asio::ip::address_v4& address,
                                                                 Clock::duration limit,
                                                                 PollPause pause = plain_pause());
Result<platform::MibUnicastIpAddressRow> wait_for_tunnel_address_with(std::uint64_t luid,
                                                                      const boost::asio::ip::address_v4& address,
                                                                      Clock::duration limit, const AddressOps& ops);
Status finalize_tunnel_address_dad(std::uint32_t if_index, const boost::asio::ip::address_v4& address);
Status finalize_tunnel_address_dad_with(std::uint64_t luid, const boost::asio::ip::address_v4& address,
                                        const AddressOps& ops);

// NOLT_ROUTE_VERIFY_TIMEOUT_MS, or 10 s.
Clock::duration route_verify_timeout();
// Probes IPv6 as well when the adapter has it.
Status verify_routes_via_tunnel(std::uint64_t luid);
Status verify_routes_via_tunnel_with(std::uint64_t luid, bool ipv6, Clock::duration window, const RouteProbeOps& ops);
Status check_route_via_tunnel(std::uint64_t luid, bool ipv6, const RouteProbeOps& ops, bool debug);
Status recheck_routes_via_tunnel(std::uint64_t luid, const WatchdogOps& ops);

// Ends only with an error: the first failed check, under "connection watchdog". Checks at
// once, then every 2 s.
awaitable<Status> route_watchdog(std::uint64_t luid, WatchdogOps ops);
// The same with the wait between checks supplied by the caller (`tick` completes when the
// next check is due).
awaitable<Status> route_watchdog_with(std::uint64_t luid, WatchdogOps ops, std::function<awaitable<void>()> tick);
WatchdogOps production_watchdog_ops();

}  // namespace nolt::windows
