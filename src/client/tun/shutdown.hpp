#pragma once
// How the full-tunnel run stops and how it stays closed: the shutdown signal that the
// stop-request watcher sets (client/main/stop_requests.hpp), the wait for it, the
// fail-closed hold, the final Disconnect with its report, the back-off between attempts
// and the one lookup of the server's address.
#include "common/async.hpp"
#include "common/result.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace nolt::client {

// The shutdown signal: false until the stop-request watcher sets it to true. The watcher
// holds the only handle that writes it; everybody else holds a receiver.
using ShutdownSignal = Watch<bool>;
using ShutdownReceiver = Watch<bool>::Receiver;

// Completes once the value is true. A signal closed while still false never completes
// it (the caller's cancellation still does): the watcher went away without anyone asking
// to stop, and every caller of this wait would otherwise open the machine.
awaitable<void> wait_for_shutdown(const ShutdownReceiver& rx);

// Every wait of a run (a back-off, a retry's pause, a poll's interval) goes through these,
// so a stop request never sits behind one. `wait` runs unless shutdown is requested before
// or while it runs: true when it ran to its end, false when shutdown came first.
awaitable<bool> unless_shutdown(const ShutdownReceiver& rx, awaitable<void> wait);
awaitable<bool> sleep_unless_shutdown(const ShutdownReceiver& rx, std::chrono::steady_clock::duration d);
// A poll's pause inside a blocking step: false when the poll must give up because shutdown
// was requested.
using PollPause = std::function<bool(std::chrono::steady_clock::duration)>;
// The same sleep for a blocking step: blocks the calling thread (a blocking-pool worker,
// never a loop), timing the wait on a context of its own.
bool pause_unless_shutdown(const ShutdownReceiver& rx, std::chrono::steady_clock::duration d);
PollPause shutdown_pause(ShutdownReceiver rx);

// A blocking step that only looks (a name lookup, a signature check), which the run need
// not wait for once it is asked to stop: fn runs on `pool` (on the caller's thread when
// null, and then to its end), and the caller waits until it ends or shutdown is requested,
// whichever comes first. nullopt: shutdown was requested before fn ended, and fn was not
// started or its result is dropped (where fn ends, when that is later). So fn owns what it
// touches: it may end after its caller.
template <typename F>
awaitable<std::optional<std::invoke_result_t<F&>>> blocking_unless_shutdown(asio::thread_pool* pool,
                                                                             const ShutdownReceiver& rx, F fn);

// One pipe exchange asking the service to delete its filters: the number deleted.
using ServiceDisconnect = std::function<Result<std::uint64_t>()>;

// Nothing without armed blocks; otherwise one Disconnect and its INFO or ERROR line.
// Blocks the calling thread for the exchange. false when the Disconnect failed, so the
// blocks stay.
bool service_disconnect_and_report(bool blocks_armed, const ServiceDisconnect& disconnect);

// Keeps the machine blocked until shutdown is requested, then sends the Disconnect.
// false when no Connect ever reached the service (nothing to hold). The Disconnect runs
// on `blocking` when given, else on the caller's thread.
awaitable<bool> hold_fail_closed(bool blocks_armed, const ShutdownReceiver& rx, ServiceDisconnect disconnect,
                                 asio::thread_pool* blocking = nullptr);

// Back-off before attempt n (counted from 1; 0 counts as 1): min(1000·2^min(n−1,5), 30000)
// ms, times a factor drawn from [0.8, 1.2]. `tun_retry_base` is the value before the factor.
std::chrono::milliseconds tun_retry_base(std::uint32_t attempt);
std::chrono::milliseconds tun_retry_delay(std::uint32_t attempt);
// The jittered product as whole milliseconds: the fraction dropped, a negative or undefined
// product 0, one beyond the range the largest value.
std::chrono::milliseconds whole_millis(double ms);

// The first IPv4 address of host:port in the resolver's order; a literal is used as is.
// Errors: the lookup's own, or "DNS returned no IPv4 address for '{}'". Blocks.
Result<asio::ip::address_v4> resolve_ipv4(const std::string& host, std::uint16_t port);

template <typename F>
awaitable<std::optional<std::invoke_result_t<F&>>> blocking_unless_shutdown(asio::thread_pool* pool,
                                                                             const ShutdownReceiver& rx, F fn) {
    using R = std::invoke_result_t<F&>;
    if (ShutdownReceiver(rx).get()) co_return std::nullopt;
    if (!pool) {
        std::optional<R> value(fn());
        if (ShutdownReceiver(rx).get()) co_return std::nullopt;
        co_return value;
    }
    // Shared with the pool's thread, which may finish after the caller has gone.
    struct Outcome {
        std::optional<R> value;
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    Watch<bool> done(false);
    const ShutdownReceiver ended = done.subscribe();
    auto step = [outcome, done, fn = std::move(fn)]() mutable {
        try {
            outcome->value.emplace(fn());
        } catch (...) {
            outcome->error = std::current_exception();
        }
        done.set(true);
    };
    asio::post(*pool, std::move(step));
    auto first = co_await race(wait_for_shutdown(ended), wait_for_shutdown(rx));
    if (first.index() == 1 || ShutdownReceiver(rx).get()) co_return std::nullopt;
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(outcome->value);
}

}  // namespace nolt::client
