/*
 * Polls Windows until the tunnel's address and routes are in place, then keeps checking the routes
 * while the connection lasts. The address comes first: one function waits for its row in the
 * unicast table, another settles its duplicate-address state. Route verification then retries a
 * set of probe lookups until they resolve to the tunnel adapter's LUID or the window closes, and
 * the watchdog repeats similar probes until one fails. System calls, pauses and the clock mostly
 * arrive through the Ops structs, so the `_with` variants hold the logic while their plain
 * counterparts fill in the real functions.
 */
#include "client/windows/routes_verify.hpp"

#include "client/windows/routes_iphelper.hpp"
#include "client/windows/sec.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

#include <boost/asio/steady_timer.hpp>

#include <charconv>
#include <cstdlib>
#include <thread>

namespace nolt::windows {

NOLT_LOG_TARGET("nolt::windows::routes");

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(250);
constexpr auto kDefaultVerifyWindow = std::chrono::seconds(10);
constexpr auto kWatchdogPeriod = std::chrono::seconds(2);
constexpr char kVerifyTimeoutVar[] = "NOLT_ROUTE_VERIFY_TIMEOUT_MS";

std::string elapsed_text(Clock::duration d) {
    return format_duration_debug(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

}  // namespace

PollPause plain_pause() {
    return [](Clock::duration d) {
        std::this_thread::sleep_for(d);
        return true;
    };
}

std::vector<IpAddr> probe_destinations(bool ipv6) {
    std::vector<IpAddr> probes{boost::asio::ip::make_address("1.1.1.1")};
    if (ipv6) probes.push_back(boost::asio::ip::make_address("2606:4700:4700::1111"));
    return probes;
}

// `now` is not set here, so it keeps its default from the struct, the steady clock that the window
// is measured on.
RouteProbeOps production_route_probe_ops() {
    RouteProbeOps ops;
    ops.route_lookup = best_route_luid;
    ops.debug_dump = route_debug_if_enabled;
    ops.sleep = plain_pause();
    return ops;
}

// Filled by position, so the order must follow the fields of WatchdogOps: adapter check, route
// lookup, IPv6 query.
WatchdogOps production_watchdog_ops() { return {check_adapter_up, best_route_luid, adapter_has_ipv6}; }

AddressOps production_address_ops() {
    AddressOps ops;
    ops.lookup = [](std::uint64_t luid, const boost::asio::ip::address_v4& address)
        -> Result<platform::MibUnicastIpAddressRow, AddressLookupError> {
        // The LUID and the address are the key of the lookup; on success the same row comes back
        // with the remaining fields filled in.
        platform::MibUnicastIpAddressRow row{};
        row.interface_luid = luid;
        row.address = platform::SockaddrInet::from(IpAddr(address));
        const std::uint32_t code = platform::get_unicast_ip_address_entry(row);
        // The raw code travels beside the readable error because the waiting loop decides by
        // number whether to try again. `error()` can be read here since a nonzero code makes
        // check_win32 fail.
        if (code != 0) return fail(AddressLookupError{code, check_win32(code, "GetUnicastIpAddressEntry").error()});
        return row;
    };
    ops.sleep = plain_pause();
    ops.set = [](const platform::MibUnicastIpAddressRow& row) {
        return check_win32(platform::set_unicast_ip_address_entry(row), "SetUnicastIpAddressEntry");
    };
    return ops;
}

// --- the tunnel address

Result<platform::MibUnicastIpAddressRow> wait_for_tunnel_address(std::uint32_t if_index,
                                                                 const boost::asio::ip::address_v4& address,
                                                                 Clock::duration limit, PollPause pause) {
    // The index is resolved once, before any polling, so an unknown interface fails immediately
    // instead of using up the limit.
    NOLT_TRY(std::uint64_t luid, interface_index_to_luid(if_index));
    AddressOps ops = production_address_ops();
    ops.sleep = std::move(pause);
    return wait_for_tunnel_address_with(luid, address, limit, ops);
}

// Looks first and checks the time afterwards, so even a zero limit gets one look. With a limit of
// 1 s and instant lookups, the looks fall at 0, 250, 500, 750 and 1000 ms, and the last one, if
// still empty, ends the wait. `ops.set` is not used.
Result<platform::MibUnicastIpAddressRow> wait_for_tunnel_address_with(std::uint64_t luid,
                                                                      const boost::asio::ip::address_v4& address,
                                                                      Clock::duration limit, const AddressOps& ops) {
    const auto start = ops.now();
    for (;;) {
        auto row = ops.lookup(luid, address);
        if (row) {
            NOLT_INFO("tunnel address {} present in the unicast table after {}", address.to_string(),
                      elapsed_text(ops.now() - start));
            return std::move(row).value();
        }
        // Only "file not found" means the address is not there yet.
        if (row.error().code != platform::kErrorFileNotFound) return fail(std::move(row).error().error);
        // Elapsed time is compared with the limit rather than computing a deadline, which could
        // overflow for a very large limit. The message counts whole seconds, so 2500 ms is shown
        // as 2s.
        if (ops.now() - start >= limit)
            return fail(std::move(row).error().error.context(
                fmt::format("tunnel address {} did not appear in the unicast table within {}s", address.to_string(),
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
        if (!ops.sleep(kPollInterval))
            return fail(make_error("stopped waiting for tunnel address {}: shutdown requested", address.to_string()));
    }
}

Status finalize_tunnel_address_dad(std::uint32_t if_index, const boost::asio::ip::address_v4& address) {
    NOLT_TRY(std::uint64_t luid, interface_index_to_luid(if_index));
    return finalize_tunnel_address_dad_with(luid, address, production_address_ops());
}

// Makes a single lookup without waiting, so the address must already be in the table: call it
// after the wait has succeeded. A missing address is returned as an error here.
Status finalize_tunnel_address_dad_with(std::uint64_t luid, const boost::asio::ip::address_v4& address,
                                        const AddressOps& ops) {
    auto found = ops.lookup(luid, address);
    if (!found) return fail(std::move(found).error().error);
    platform::MibUnicastIpAddressRow row = std::move(found).value();
    const std::string text = address.to_string();
    if (row.interface_luid != luid)
        return fail(make_error("tunnel address {} lives on a different interface (luid {:#x}); refusing to touch it",
                               text, row.interface_luid));
    if (row.dad_state == platform::DadState::Preferred) {
        NOLT_INFO("tunnel address {} already usable (DAD state Preferred)", text);
        return {};
    }
    // Must come before the write below, which would otherwise mark an address that another host is
    // using as Preferred.
    if (row.dad_state == platform::DadState::Duplicate) {
        NOLT_ERROR("tunnel address {} conflicts with another host (DAD duplicate)", text);
        return fail(make_error("tunnel address {} is a DAD duplicate; refusing to connect", text));
    }
    // Any state other than Preferred or Duplicate, such as Tentative, ends up here. The row that
    // was looked up is changed and written back, so its other settings stay as Windows reported
    // them.
    row.dad_state = platform::DadState::Preferred;
    NOLT_TRY_VOID(ops.set(row));
    NOLT_INFO("tunnel address {} forced past duplicate address detection (DAD is meaningless on the point-to-point "
              "tunnel interface)",
              text);
    return {};
}

// --- the route checks

Clock::duration route_verify_timeout() {
    const char* raw = std::getenv(kVerifyTimeoutVar);
    if (raw == nullptr) return kDefaultVerifyWindow;
    const std::string_view text(raw);
    if (!utf8::is_valid(text)) return kDefaultVerifyWindow;  // not Unicode: as if unset
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The whole text has to be digits: "5000" gives 5000 ms, while "5s", "-1", an empty value or a
    // number too large for 64 bits falls through to the warning and the default. "0" is accepted
    // and means a window of zero.
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
        NOLT_WARN("{} is set; route verification retries for {}ms (development override \u2014 never set this in "
                  "production)",
                  kVerifyTimeoutVar, ms);
        // A count beyond what the clock holds waits as long as it can.
        constexpr std::uint64_t kMax = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
        // Without the cap, converting a huge count to the clock's finer unit would overflow. On a
        // nanosecond clock the cap is 9223372036854 ms.
        return std::chrono::milliseconds(std::min(ms, kMax));
    }
    NOLT_WARN("{} is set but not a valid millisecond count ('{}'); using the default {}s", kVerifyTimeoutVar, text,
              kDefaultVerifyWindow.count());
    return kDefaultVerifyWindow;
}

// Stops at the first probe that fails or leads elsewhere, so success means that all probes
// resolved to `luid`. `debug` adds a dump for the failing destination and does not change the
// verdict.
Status check_route_via_tunnel(std::uint64_t luid, bool ipv6, const RouteProbeOps& ops, bool debug) {
    for (const auto& destination : probe_destinations(ipv6)) {
        auto found = ops.route_lookup(destination);
        if (!found) {
            if (debug) ops.debug_dump(destination, luid);
            return fail(std::move(found).error().context(fmt::format("route lookup for {} failed", destination.to_string())));
        }
        if (*found != luid) {
            if (debug) ops.debug_dump(destination, luid);
            return fail(make_error("route lookup for {} does not resolve via the tunnel adapter; refusing to connect "
                                   "with a leaking route table",
                                   destination.to_string()));
        }
    }
    return {};
}

Status verify_routes_via_tunnel(std::uint64_t luid) {
    NOLT_TRY(bool ipv6, adapter_has_ipv6(luid));
    return verify_routes_via_tunnel_with(luid, ipv6, route_verify_timeout(), production_route_probe_ops());
}

// Failed looks inside the window are dropped silently, since routes may still be settling. A zero
// window still gives one quiet look and the final one.
Status verify_routes_via_tunnel_with(std::uint64_t luid, bool ipv6, Clock::duration window, const RouteProbeOps& ops) {
    const auto start = ops.now();
    for (;;) {
        if (check_route_via_tunnel(luid, ipv6, ops, false)) {
            NOLT_INFO("route lookups resolve via the tunnel adapter after {}", elapsed_text(ops.now() - start));
            return {};
        }
        // The last check runs again with dumps on, so the returned error and the dump describe the
        // same moment. If the routes have become right in between, this check succeeds and so does
        // the verification.
        if (ops.now() - start >= window) return check_route_via_tunnel(luid, ipv6, ops, true);
        if (!ops.sleep(kPollInterval)) return fail(Error("route verification stopped: shutdown requested"));
    }
}

Status recheck_routes_via_tunnel(std::uint64_t luid, const WatchdogOps& ops) {
    // The adapter is checked before its routes, so a vanished adapter is reported as such and not
    // as a failed route lookup.
    if (auto up = ops.adapter_check(luid); !up) return fail(std::move(up).error().context("wintun adapter check failed"));
    auto ipv6 = ops.has_ipv6(luid);
    if (!ipv6) return fail(std::move(ipv6).error().context("wintun adapter check failed"));
    for (const auto& destination : probe_destinations(*ipv6)) {
        auto found = ops.route_lookup(destination);
        if (!found) {
            // WatchdogOps has no dump function, so this one is called directly, also when the
            // other operations were supplied by a caller.
            route_debug_if_enabled(destination, luid);
            return fail(std::move(found).error().context(fmt::format("route lookup for {} failed", destination.to_string())));
        }
        if (*found != luid) {
            route_debug_if_enabled(destination, luid);
            return fail(make_error("route lookup for {} no longer resolves via the tunnel adapter", destination.to_string()));
        }
    }
    return {};
}

// `ops` and `tick` are taken by value because they must outlive the suspensions; the coroutine
// frame owns them. There is no retry: a single failed check ends the loop, unlike the verification
// after the routes are applied.
awaitable<Status> route_watchdog_with(std::uint64_t luid, WatchdogOps ops, std::function<awaitable<void>()> tick) {
    for (;;) {
        co_await tick();
        if (auto st = recheck_routes_via_tunnel(luid, ops); !st) {
            NOLT_ERROR("connection watchdog: {}; treating the connection as lost", st.error().one_line());
            co_return fail(std::move(st).error().context("connection watchdog"));
        }
    }
}

awaitable<Status> route_watchdog(std::uint64_t luid, WatchdogOps ops) {
    // Held by shared_ptr because the lambda goes into a std::function, which needs a copyable
    // target, and a timer cannot be copied. Copies of the lambda then share one timer and one
    // deadline.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    auto next = std::make_shared<Clock::time_point>(Clock::now());
    // The first tick completes at once; a check that overran its period is followed by the
    // next one at once, and missed ticks are not made up.
    auto tick = [timer, next]() -> awaitable<void> {
        // If a check started at second 0 runs until second 7, the tick due at 2 completes at once
        // and the deadline becomes max(4, 7) = 7, which drops the ticks for 4 and 6.
        timer->expires_at(*next);
        co_await timer->async_wait(use_awaitable);
        *next = std::max(*next + kWatchdogPeriod, Clock::now());
    };
    co_return co_await route_watchdog_with(luid, std::move(ops), tick);
}

}  // namespace nolt::windows
