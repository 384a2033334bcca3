#pragma once
// How the full-tunnel run stops and how it stays closed: the shutdown signal set by the
// Ctrl+C watcher, the wait for it, the fail-closed hold, the final Disconnect with its
// report, the back-off between attempts and the one lookup of the server's address.
#include "common/async.hpp"
#include "common/result.hpp"
#include "platform/stop_request.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nolt::client {

// The shutdown signal: false until the Ctrl+C watcher sets it to true. The watcher holds
// the only handle that writes it; everybody else holds a receiver.
using ShutdownSignal = Watch<bool>;
using ShutdownReceiver = Watch<bool>::Receiver;

// The listener for a request to stop (Ctrl+C, and whatever else the system counts as the
// same request: platform/stop_request.hpp). Installing it is separate from waiting on it
// so that a run can refuse to connect when it could never be stopped cleanly.
using CtrlCListener = std::shared_ptr<platform::StopRequestListener>;
// Error: "Failed to listen for Ctrl+C" over the system's error.
Result<CtrlCListener> install_ctrl_c_listener(Executor ex);

// Waits for the first request to stop, logs it ("Received Ctrl+C, initiating graceful
// shutdown...", or the other request's name in its place), ignores requests from then on,
// sets the signal and closes it. A listener that fails is logged at ERROR and leaves the
// value false: that is not a request to stop.
awaitable<void> watch_ctrl_c(CtrlCListener listener, ShutdownSignal sender);
// Spawns watch_ctrl_c on ex; nothing waits for the task.
void ctrl_c_task(Executor ex, CtrlCListener listener, ShutdownSignal sender);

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

}  // namespace nolt::client
