/*
 * Lets waits in the tunnel code be cut short by a shutdown signal, keeps networking blocked after
 * a failure until the user disconnects, and works out retry delays and the server's IPv4 address.
 * The waits build on one another: wait_for_shutdown is raced against a wait in unless_shutdown,
 * which the sleep and the blocking pause reuse. Their bool is true when the wait ran to its end
 * and false when shutdown came first.
 */
#include "client/tun/shutdown.hpp"

#include "common/jitter.hpp"
#include "common/log.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cmath>
#include <limits>

namespace nolt::client {

NOLT_LOG_TARGET("nolt");

awaitable<void> wait_for_shutdown(const ShutdownReceiver& rx) {
    // Waiting needs a receiver that can change, so a copy is used and the caller's stays as it
    // was.
    ShutdownReceiver mine = rx;
    for (;;) {
        // Looked at before waiting, so a stop requested earlier ends this at once.
        if (mine.get()) co_return;
        if (!co_await mine.changed()) break;
    }
    // Closed while false: nobody asked to stop. Wait until the caller gives up on us.
    Notify never;
    co_await never.notified();
}

// Holds rx by reference across suspension, so the caller must keep the receiver alive until this
// completes.
awaitable<bool> unless_shutdown(const ShutdownReceiver& rx, awaitable<void> wait) {
    // Requested already: the wait is not started at all, however short.
    if (ShutdownReceiver(rx).get()) co_return false;
    auto ended = co_await race(std::move(wait), wait_for_shutdown(rx));
    co_return ended.index() == 0;
}

awaitable<bool> sleep_unless_shutdown(const ShutdownReceiver& rx, std::chrono::steady_clock::duration d) {
    co_return co_await unless_shutdown(rx, sleep_for(d));
}

// Blocks the calling thread on a private io_context. run() returns once the sleep or the shutdown
// has ended the coroutine, so the future is ready by then.
bool pause_unless_shutdown(const ShutdownReceiver& rx, std::chrono::steady_clock::duration d) {
    asio::io_context io;
    auto slept = asio::co_spawn(io, sleep_unless_shutdown(rx, d), asio::use_future);
    io.run();
    return slept.get();
}

PollPause shutdown_pause(ShutdownReceiver rx) {
    return [rx = std::move(rx)](std::chrono::steady_clock::duration d) { return pause_unless_shutdown(rx, d); };
}

bool service_disconnect_and_report(bool blocks_armed, const ServiceDisconnect& disconnect) {
    if (!blocks_armed) return true;
    auto deleted = disconnect();
    if (deleted) {
        NOLT_INFO("nolt-service removed the session's WFP filters ({} filter(s)); networking is open", *deleted);
        return true;
    }
    NOLT_ERROR(
        "nolt-service could not remove the WFP filters: {}; the machine stays offline (fail closed) — recover with "
        "`nolt --disconnect` or `nolt-service --reset-filters`",
        deleted.error().one_line());
    return false;
}

// True means that blocks were held until shutdown, even if removing them then failed; that outcome
// is only logged.
awaitable<bool> hold_fail_closed(bool blocks_armed, const ShutdownReceiver& rx, ServiceDisconnect disconnect,
                                 asio::thread_pool* blocking) {
    if (!blocks_armed) co_return false;
    NOLT_ERROR("{}",
               "NETWORKING BLOCKED (fail closed): leak-protection blocks (IPv6, off-tunnel DNS, LAN name resolution, IPv4 "
               "kill switch) are still active. Press Disconnect (Ctrl+C) to restore networking. The nolt-service owns the "
               "kill switch, so a client crash leaves the machine offline: recover with `nolt --disconnect` or by "
               "reconnecting. If the server moved to a new address (failover or DNS change), press Disconnect and then "
               "Connect again — Connect re-resolves the server address.");
    co_await wait_for_shutdown(rx);
    NOLT_INFO("Disconnect received; asking nolt-service to remove the leak-protection blocks");
    if (blocking) {
        // The lambda's references stay valid because this coroutine is suspended until the pool
        // has run it.
        co_await run_blocking(*blocking, [&] { service_disconnect_and_report(true, disconnect); });
    } else {
        service_disconnect_and_report(true, disconnect);
    }
    co_return true;
}

std::chrono::milliseconds tun_retry_base(std::uint32_t attempt) {
    // Attempts 0 and 1 give 1000 ms, attempt 3 gives 4000, and from attempt 6 on the 32000 is
    // capped to 30000. Limiting the exponent to 5 keeps the shift in range for large attempts.
    const std::uint32_t k = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 5);
    return std::chrono::milliseconds(std::min<std::uint64_t>(std::uint64_t{1000} << k, 30000));
}

std::chrono::milliseconds whole_millis(double ms) {
    using Rep = std::chrono::milliseconds::rep;
    if (std::isnan(ms) || ms <= 0) return std::chrono::milliseconds(0);
    // Converting a double outside the integer's range is undefined, so large values saturate here;
    // smaller ones lose their fraction, 1234.9 becoming 1234.
    if (ms >= static_cast<double>(std::numeric_limits<Rep>::max())) {
        return std::chrono::milliseconds(std::numeric_limits<Rep>::max());
    }
    return std::chrono::milliseconds(static_cast<Rep>(ms));
}

std::chrono::milliseconds tun_retry_delay(std::uint32_t attempt) {
    // Jitter comes after the cap, so 30000 ms bounds the base, not the result.
    return whole_millis(apply_jitter(static_cast<double>(tun_retry_base(attempt).count()), 0.2));
}

Result<asio::ip::address_v4> resolve_ipv4(const std::string& host, std::uint16_t port) {
    // A bracketed IPv6 literal, as a URL writes it, is looked up without its brackets.
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    ErrorCode ec;
    // Synchronous: the calling thread waits for the lookup, and io never needs to run.
    auto results = resolver.resolve(name, std::to_string(port), ec);
    if (ec) return fail(Error(ec.message()));
    for (const auto& entry : results) {
        const auto addr = entry.endpoint().address();
        if (addr.is_v4()) return addr.to_v4();
    }
    return fail(make_error("DNS returned no IPv4 address for '{}'", host));
}

}  // namespace nolt::client
