/*
 * Binds the full-tunnel run's table of operations to the Windows, TUN, statistics and dashboard
 * layers, then starts the run with it. The entry coroutine first takes a hold on the known-hosts
 * folder, then creates the data path's executors, passes them into the table and awaits the
 * overload that does the work. The table's callbacks share one TLS resumption store and one slot
 * for the statistics store. They also borrow the blocking pool by reference, so the pool must
 * outlive the table. The data path's threads are joined only after the run has returned.
 */
#include "client/main/runs.hpp"

#include "client/dashboard/startup.hpp"
#include "client/main/tun_run.hpp"
#include "client/metrics/counters.hpp"
#include "client/metrics/registry.hpp"
#include "client/stats/collector.hpp"
#include "client/transport/known_hosts.hpp"
#include "client/transport/tunnel.hpp"
#include "client/tun/data_path_context.hpp"
#include "client/tun/shutdown.hpp"
#include "client/tun/tun_device.hpp"
#include "client/windows/routes.hpp"
#include "client/windows/routes_state.hpp"
#include "client/windows/routes_verify.hpp"
#include "client/windows/service_pipe.hpp"
#include "client/windows/wintun.hpp"
#include "common/log.hpp"
#include "platform/ip_helper.hpp"
#include "tls/resumption.hpp"

#include <cmath>
#include <cstdlib>

namespace nolt::client {

Result<std::uint64_t> service_disconnect() {
    // The windows qualifier is needed: an unqualified call would find this function and recurse
    // without end.
    return windows::service_disconnect();
}

namespace {

// One attempt of the full tunnel: the server's record from the configuration's files,
// read again for each attempt (a key file put right between attempts is taken), then the
// connect.
awaitable<Result<std::shared_ptr<TunnelConnection>>> connect_configured_tunnel(
    ServerUrl url, ClientConfig config, std::shared_ptr<tls::ResumptionStore> store, asio::ip::tcp::endpoint server,
    Executor downlink) {
    auto target = co_await load_tunnel_target(std::move(url), std::move(config), std::move(store));
    if (!target) co_return fail(std::move(target).error());
    TunnelConnectOptions options;
    options.receive_executor = std::move(downlink);
    co_return co_await connect_tunnel(std::move(*target), server, std::move(options));
}

NOLT_LOG_TARGET("nolt");

// Adapts the TUN device to the interface the run works with, and adds the executor its packet loop
// is placed on.
class ProductionDevice final : public TunAttemptDevice {
public:
    ProductionDevice(TunDevice device, Executor io) : device_(std::move(device)), io_(std::move(io)) {}
    Result<std::string> adapter_name() override { return device_.adapter_name(); }
    Result<std::uint32_t> adapter_index() override { return device_.adapter_index(); }
    awaitable<Status> run(std::shared_ptr<TunnelConnection> tunnel, ShutdownReceiver stop) override {
        // The caller's coroutine waits here while the device's loop runs on `io_`. Both the tunnel
        // and the stop receiver are handed over, so the caller keeps no share through these
        // arguments.
        co_return co_await run_on(io_, device_.run(std::move(tunnel), std::move(stop)));
    }

private:
    TunDevice device_;
    Executor io_;
};

// Owns the guard by value, so destroying the hold destroys the guard. The run relies on this to
// roll its routes back when it releases an attempt.
class ProductionRoutes final : public TunRouteHold {
public:
    explicit ProductionRoutes(windows::RouteGuard guard) : guard_(std::move(guard)) {}
    std::uint64_t adapter_luid() const override { return guard_.adapter_luid(); }

private:
    windows::RouteGuard guard_;
};

// The library check as the TUN device layer takes it: the verified path, and the
// verified library kept loaded until the adapter has been built.
Result<VerifiedLibrary> verified_library() {
    auto v = locate_and_verify_wintun();
    if (!v) return fail(std::move(v).error());
    auto held = std::make_shared<VerifiedWintun>(std::move(v).value());
    // The second member shares ownership of the object the path was read from, so whoever keeps
    // the result keeps the library loaded too.
    return VerifiedLibrary{held->path, held};
}

// NOLT_TUN_RETRY_SCALE: a development override that multiplies every back-off, so a test
// can watch ten attempts run out in seconds. Anything but a positive number is ignored.
std::optional<double> retry_scale_override() {
    const char* text = std::getenv("NOLT_TUN_RETRY_SCALE");
    if (!text) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Each test catches a different input: `end == text` means no number was read, a leftover
    // character rejects "0.5s", `!(v > 0)` rejects zero, negatives and NaN, and the last rejects
    // "inf" and values that overflow, such as "1e999".
    if (end == text || *end != '\0' || !(v > 0) || !std::isfinite(v)) {
        NOLT_WARN("ignoring NOLT_TUN_RETRY_SCALE={}: not a positive number", text);
        return std::nullopt;
    }
    NOLT_WARN("NOLT_TUN_RETRY_SCALE is set; every reconnect back-off is multiplied by {} (development override)", v);
    return v;
}

// `data_path`: where the connection runs; `device_io`: where the adapter's uplink runs;
// `downlink`: where what the server sends is opened and written to the adapter (see
// DataPathContext).
TunRunOps production_tun_ops(const ClientConfig& config, Executor ex, asio::thread_pool& blocking,
                             Executor data_path, Executor device_io, Executor downlink, ShutdownReceiver stop) {
    TunRunOps ops;
    ops.check_mtu = [](std::uint16_t mtu) { return check_tun_mtu(mtu); };
    ops.can_set_adapter_dns = [] { return platform::has_set_interface_dns_settings(); };
    // A stranger's folder, listed before it moves aside, may hold millions of names.
    ops.prepare_route_state_dir = [stop]() -> Result<TunStateDir> {
        // Asked during the preparation; it turns true once a stop is requested, which lets a long
        // listing end early.
        auto stopping = [stop] { return ShutdownReceiver(stop).get(); };
        NOLT_TRY(windows::RouteStateDir dir, windows::prepare_route_state_dir(stopping));
        // The folder's hold moves into the returned check, so it lives as long as that function or
        // a copy of it. The check needs it to compare the data directory against the very folder
        // that was prepared.
        return TunStateDir{std::move(dir.state_file), std::move(dir.run_lock),
                           [held = std::move(dir.folder)](const platform::FolderReach& data_dir) {
                               return windows::refuse_data_dir_at_state_dir(data_dir, *held);
                           }};
    };
    ops.restore_leftover_route_state = [](const std::filesystem::path& p) {
        return windows::restore_leftover_route_state(p);
    };
    ops.resolve_ipv4 = [](const std::string& host, std::uint16_t port) { return resolve_ipv4(host, port); };
    ops.check_route_leftovers = [](const std::filesystem::path& p, asio::ip::address_v4 server) {
        return windows::check_route_leftovers(p, asio::ip::address(server));
    };
    // The run keeps this pointer until it ends, so the library verified at the start stays loaded
    // across reconnects. Creating a device runs the check again through `verified_library`.
    ops.locate_and_verify_wintun = []() -> Result<std::shared_ptr<void>> {
        auto v = locate_and_verify_wintun();
        if (!v) return fail(std::move(v).error());
        return std::shared_ptr<void>(std::make_shared<VerifiedWintun>(std::move(v).value()));
    };
    // The store the run opens, for the entry of its clean stop.
    auto stats_store = std::make_shared<std::shared_ptr<stats::StatsCollector>>();
    // Both statistics callbacks hold a copy of the outer pointer. The store opened here is written
    // through it, which is how the final collection finds a store that did not exist when the
    // table was built.
    ops.start_statistics = [ex, &blocking, stats_store](const ClientConfig&, DataDir data_dir) -> awaitable<void> {
        (void)metrics::init_metrics();
        *stats_store = stats::open_stats_store(std::move(data_dir));
        stats::spawn_stats_collector(*stats_store, ex, blocking);
        co_return;
    };
    // A run can be stopped before its statistics start. The slot is then still empty and there is
    // nothing to collect.
    ops.collect_final_statistics = [&blocking, stats_store]() -> awaitable<void> {
        if (*stats_store) co_await stats::collect_final_stats(*stats_store, blocking);
    };
    // The start's result is discarded, so a dashboard that reports a failure does not end the
    // tunnel run.
    ops.start_dashboard = [](const ClientConfig& c, ShutdownReceiver rx) -> awaitable<void> {
        (void)co_await dashboard::start_dashboard(c.dashboard, std::move(rx));
    };
    // One store serves the file check and all connects, so what one attempt leaves in it is there
    // for the next.
    auto store = tls::ResumptionStore::create();
    // Loads the target only to learn whether the configured files can be used, then drops it; the
    // URL is left empty because nothing connects. The run calls this before it touches the
    // route-state folder, so a bad file is reported before the machine is changed.
    ops.check_server_files = [config, store]() -> awaitable<Status> {
        ServerUrl no_url;
        ClientConfig files = config;
        auto target = co_await load_tunnel_target(std::move(no_url), std::move(files), store);
        if (!target) co_return fail(std::move(target).error());
        co_return Status{};
    };
    // Each call passes on copies of the captured configuration and store, because the connect
    // consumes its arguments and the callback is used again for the next attempt.
    ops.connect_tunnel = [config, store, data_path, downlink](const std::string& host, std::uint16_t port,
                                                             const std::string& path, asio::ip::tcp::endpoint server) {
        // The coroutine takes its parameters by value, so its frame owns the URL and does not
        // depend on the caller's `host` and `path` references while it is suspended.
        return run_on(data_path,
                      connect_configured_tunnel(ServerUrl{host, port, path}, config, store, server, downlink));
    };
    ops.create_device = [device_io, downlink](const TunConfig& tun,
                                              const std::string& address) -> Result<std::unique_ptr<TunAttemptDevice>> {
        TunDeviceOps device_ops;
        device_ops.locate_and_verify = verified_library;
        auto device = TunDevice::create(device_io, tun, address, device_ops);
        if (!device) return fail(std::move(device).error());
        // Must come before the device moves into its wrapper, which offers no way to set the
        // downlink later.
        device->place_downlink(downlink);
        return std::unique_ptr<TunAttemptDevice>(
            std::make_unique<ProductionDevice>(std::move(device).value(), device_io));
    };
    ops.wait_for_tunnel_address = [](std::uint32_t index, asio::ip::address_v4 a, std::chrono::milliseconds limit,
                                     const PollPause& pause) -> Status {
        // Only the success of the wait matters to the run; the row it found is dropped.
        auto row = windows::wait_for_tunnel_address(index, a, limit, pause);
        if (!row) return fail(std::move(row).error());
        return {};
    };
    ops.finalize_tunnel_address_dad = [](std::uint32_t index, asio::ip::address_v4 a) {
        return windows::finalize_tunnel_address_dad(index, a);
    };
    ops.service_connect = [](asio::ip::address_v4 ip, std::uint16_t port, const std::string& adapter) {
        auto out = windows::service_connect(ip, port, adapter);
        // `request_sent` is passed on even when `stale` holds an error. The run then counts the
        // blocks as possibly installed, although the answer was a failure or never came.
        return ServiceConnectOutcome{std::move(out.stale), out.request_sent};
    };
    ops.interface_index_to_luid = [](std::uint32_t index) { return windows::interface_index_to_luid(index); };
    ops.service_tunnel_permit = [](std::uint64_t luid) { return windows::service_tunnel_permit(luid); };
    ops.apply_tunnel_routes = [](const TunRouteRequest& r, const std::filesystem::path& state,
                                 const PollPause& pause) -> Result<std::unique_ptr<TunRouteHold>> {
        windows::TunnelRouteConfig route_config;
        route_config.adapter_name = r.adapter_name;
        route_config.dns_servers = r.dns_servers;
        route_config.if_index = r.if_index;
        route_config.server_ip = r.server_ip;
        auto guard = windows::apply_tunnel_routes(std::move(route_config), state, pause);
        if (!guard) return fail(std::move(guard).error());
        return std::unique_ptr<TunRouteHold>(std::make_unique<ProductionRoutes>(std::move(guard).value()));
    };
    // Yields an error on both paths, since the run treats any end of the watchdog during a session
    // as a lost tunnel and needs a reason to log.
    ops.route_watchdog = [](std::uint64_t luid) -> awaitable<Error> {
        auto ended = co_await windows::route_watchdog(luid, windows::production_watchdog_ops());
        if (!ended) co_return std::move(ended).error();
        co_return Error("connection watchdog ended");
    };
    ops.service_disconnect = [] { return windows::service_disconnect(); };
    ops.record_reconnect = [] { metrics::record_reconnect(); };
    // Without a valid override `retry_delay` is not touched here and keeps the table's own value.
    // With a factor of 0.5, a back-off of 1000 ms becomes 500 ms.
    if (auto scale = retry_scale_override()) {
        ops.retry_delay = [factor = *scale](std::uint32_t attempt) {
            return whole_millis(static_cast<double>(tun_retry_delay(attempt).count()) * factor);
        };
    }
    ops.sleep = [](std::chrono::milliseconds d) { return sleep_for(d); };
    // A borrowed pointer: with it set, the run moves its blocking steps to this pool instead of
    // running them on its own executor.
    ops.blocking = &blocking;
    return ops;
}

}  // namespace

awaitable<Status> run_tun_mode(ClientConfig config, asio::thread_pool& blocking, RunStop stop) {
    auto ex = co_await asio::this_coro::executor;
    // The run is elevated, and others may write where the known-hosts file is (by default the
    // folder nolt starts in): that folder is walked without following a link and held before
    // anything is written, and every handshake reads and writes the file through the hold.
    auto hold_known_hosts = [file = config.server_identity.known_hosts_file] { return hold_known_hosts_folder(file); };
    // Opening the folder can block, so it runs on the pool. A failure ends the run here, before
    // any thread of the data path exists.
    auto known_hosts = co_await run_blocking(blocking, std::move(hold_known_hosts));
    if (!known_hosts) co_return fail(std::move(known_hosts).error());
    // Must be set before the table is built: its callbacks copy the configuration, and a copy made
    // earlier would lack the hold in every handshake.
    config.server_identity.known_hosts_hold = std::move(known_hosts).value();
    // Outlives every attempt: the run releases each connection and adapter before it returns.
    auto data_path = std::make_shared<DataPathContext>();
    // `config` and `stop.requested` are copied into the table here, because the next call moves
    // both originals away.
    TunRunOps ops = production_tun_ops(config, ex, blocking, data_path->executor(), data_path->device_executor(),
                                      data_path->downlink_executor(), stop.requested);
    // Picks the overload that takes an operations table. Its result is kept until the threads are
    // joined, so a failed run is cleaned up the same way as a good one.
    auto ended = co_await run_tun_mode(std::move(config), std::move(ops), std::move(stop));
    // Joining its threads is a blocking step.
    auto join = [&data_path] { data_path.reset(); };
    // Capturing `data_path` by reference works because this coroutine stays suspended, with its
    // frame alive, until the pool has finished the reset.
    co_await run_blocking(blocking, join);
    co_return ended;
}

}  // namespace nolt::client
