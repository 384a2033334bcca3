#include "client/main/tun_run.hpp"

#include "client/config/server_url.hpp"
#include "client/main/leftovers.hpp"
#include "client/main/pid_file.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"
#include "platform/address_text.hpp"
#include "platform/file.hpp"

#include <system_error>
#include <type_traits>
#include <utility>

namespace nolt::client {

NOLT_LOG_TARGET("nolt");

namespace {

// Runs a blocking step on the pool when there is one; the run's task waits meanwhile.
template <typename F>
awaitable<std::invoke_result_t<F&>> blocking_step(asio::thread_pool* pool, F fn) {
    if (pool) co_return co_await run_blocking(*pool, std::move(fn));
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        fn();
    } else {
        co_return fn();
    }
}

enum class RetryWording { Plain, DeviceCreation, RouteSetup };

// What one attempt holds. Members go in reverse order: the stop signal's writer, the
// routes (rolled back), the adapter (closed), then the tunnel.
struct Attempt {
    std::shared_ptr<TunnelConnection> tunnel;
    std::unique_ptr<TunAttemptDevice> device;
    std::unique_ptr<TunRouteHold> routes;
    std::optional<ShutdownSignal> stop;
};

struct StepFailure {
    std::string message;  // the ERROR line
    RetryWording wording = RetryWording::Plain;
};

// The result of the steps from the address assignment to the session.
struct AttemptEnd {
    enum Kind { Failed, Shutdown, Completed, Lost } kind = Failed;
    StepFailure failure;   // Failed
    Error lost;            // Lost
};

class TunRun {
public:
    TunRun(ClientConfig config, TunRunOps ops, RunStop stop)
        : config_(std::move(config)), ops_(std::move(ops)), unheard_(std::move(stop.unheard)),
          shutdown_(std::move(stop.requested)), pause_(shutdown_pause(*shutdown_)) {}

    awaitable<Status> run();

private:
    awaitable<AttemptEnd> attempt_steps(Attempt& attempt);
    awaitable<AttemptEnd> session(Attempt& attempt);
    awaitable<void> release(Attempt& attempt);
    awaitable<Status> end_cleanly();
    // A stop seen: what the run has done goes as the run's own end undoes it.
    awaitable<Status> end_on_stop();
    awaitable<Status> give_up(Error error);
    // A back-off: a stop request ends it at once, and the next attempt's first look at the
    // signal ends the run.
    awaitable<void> back_off(std::chrono::milliseconds delay);
    // The look at the stop signal after each step of the run: true when the run is to end
    // there, going no further than the step the request came in. The first look that finds
    // it set says so, once for the run.
    bool stop_seen();

    ClientConfig config_;
    TunRunOps ops_;
    std::optional<Error> unheard_;
    ServerUrl url_;
    std::filesystem::path state_file_;
    asio::ip::address_v4 server_ip_;
    TunConfig tun_;
    std::optional<ShutdownReceiver> shutdown_;  // always set; a receiver has no empty state
    PollPause pause_;  // the blocking steps' polls, ended by a stop request
    std::uint32_t counter_ = 0;
    bool blocks_armed_ = false;
    bool stop_logged_ = false;
};

bool TunRun::stop_seen() {
    if (!ShutdownReceiver(*shutdown_).get()) return false;
    if (!std::exchange(stop_logged_, true)) NOLT_INFO("Shutdown signal received, exiting TUN mode");
    return true;
}

awaitable<void> TunRun::release(Attempt& attempt) {
    if (attempt.stop) attempt.stop->close();
    attempt.stop.reset();
    // Rolling the routes back and closing the adapter are system calls.
    co_await blocking_step(ops_.blocking, [&attempt] {
        attempt.routes.reset();
        attempt.device.reset();
    });
    attempt.tunnel.reset();
}

awaitable<Status> TunRun::end_cleanly() {
    const bool open = co_await blocking_step(
        ops_.blocking, [this] { return service_disconnect_and_report(blocks_armed_, ops_.service_disconnect); });
    co_await ops_.collect_final_statistics();
    NOLT_INFO("TUN mode shutdown complete");
    if (!open) co_return fail(blocks_stay_error());
    co_return Status{};
}

awaitable<Status> TunRun::end_on_stop() {
    (void)stop_seen();
    co_return co_await end_cleanly();
}

awaitable<Status> TunRun::give_up(Error error) {
    (void)co_await hold_fail_closed(blocks_armed_, *shutdown_, ops_.service_disconnect, ops_.blocking);
    co_return fail(std::move(error));
}

awaitable<void> TunRun::back_off(std::chrono::milliseconds delay) {
    (void)co_await unless_shutdown(*shutdown_, ops_.sleep(delay));
}

awaitable<AttemptEnd> TunRun::attempt_steps(Attempt& attempt) {
    auto failed = [](RetryWording wording, std::string message) {
        return AttemptEnd{AttemptEnd::Failed, StepFailure{std::move(message), wording}, {}};
    };
    auto plain = [&](std::string message) { return failed(RetryWording::Plain, std::move(message)); };
    auto routes = [&](std::string message) { return failed(RetryWording::RouteSetup, std::move(message)); };
    // A stop asked for while the session is set up goes no further than the step it came in:
    // nothing more is changed only to be undone.
    const AttemptEnd shut_down{AttemptEnd::Shutdown, {}, {}};

    NOLT_INFO("VPN tunnel established successfully");
    const auto ipv4 = attempt.tunnel->ipv4;
    const auto gateway = attempt.tunnel->gateway_ip;
    const auto mtu = attempt.tunnel->mtu;
    if (!ipv4) co_return plain("No IP address assigned by server - TUN mode requires server-assigned IP");
    const std::string address = ipv4->to_string() + "/24";
    if (gateway) {
        NOLT_INFO("Server assigned IP: {}, Gateway: {}, MTU: {}", address, gateway->to_string(), mtu);
    } else {
        NOLT_INFO("Server assigned IP: {}, MTU: {} (gateway will be derived)", address, mtu);
    }

    if (stop_seen()) co_return shut_down;
    auto device = co_await blocking_step(ops_.blocking, [&] { return ops_.create_device(tun_, address); });
    if (!device) {
        const Error e = std::move(device).error().context("Failed to create TUN device");
        co_return failed(RetryWording::DeviceCreation, "Failed to create TUN device: " + e.one_line());
    }
    attempt.device = std::move(device).value();
    NOLT_INFO("TUN device ready");
    if (stop_seen()) co_return shut_down;
    TunAttemptDevice& dev = *attempt.device;

    auto index = co_await blocking_step(ops_.blocking, [&] { return dev.adapter_index(); });
    if (!index) co_return plain("Failed to query the tunnel adapter index: " + index.error().one_line());
    if (auto r = co_await blocking_step(
            ops_.blocking, [&] { return ops_.wait_for_tunnel_address(*index, *ipv4, kTunnelAddressWait, pause_); });
        !r) {
        co_return plain("Tunnel address did not materialize: " + r.error().one_line());
    }
    if (auto r = co_await blocking_step(ops_.blocking, [&] { return ops_.finalize_tunnel_address_dad(*index, *ipv4); });
        !r) {
        co_return plain("Failed to finalize tunnel address DAD state: " + r.error().one_line());
    }
    if (stop_seen()) co_return shut_down;

    {
        auto name = co_await blocking_step(ops_.blocking, [&] { return dev.adapter_name(); });
        if (!name) {
            co_return plain("Failed to query the tunnel adapter name for the service Connect: " +
                            name.error().one_line());
        }
        auto connected = co_await blocking_step(
            ops_.blocking, [&] { return ops_.service_connect(server_ip_, url_.port, *name); });
        // Delivered is enough: the service may hold blocks now, whatever it answered.
        if (connected.request_sent) blocks_armed_ = true;
        if (!connected.stale) {
            co_return plain("nolt-service leak-protection install failed: " + connected.stale.error().one_line());
        }
        NOLT_INFO(
            "Leak-protection blocks active for the session (service-owned: IPv6 fail-fast; off-tunnel DNS UDP/TCP 53, "
            "TCP 853; per-packet transport block for DNS UDP/TCP 53; LAN name resolution UDP 5355/5353/137 except "
            "loopback; IPv4 kill switch: only server, loopback and DHCP allowed, LAN blocked); held across reconnects, "
            "removed on Disconnect");
        if (*connected.stale > 0) {
            NOLT_WARN(
                "nolt-service could not sweep {} stale filter(s); the previous session's leftovers (e.g. the old "
                "server's permit) stay installed until the next Connect, a Disconnect, or `nolt-service "
                "--reset-filters`",
                *connected.stale);
        }
    }

    {
        if (stop_seen()) co_return shut_down;
        auto permit_index = co_await blocking_step(ops_.blocking, [&] { return dev.adapter_index(); });
        if (!permit_index) {
            co_return plain("Failed to query the tunnel adapter index for the tunnel permits: " +
                            permit_index.error().one_line());
        }
        auto luid = co_await blocking_step(ops_.blocking, [&] { return ops_.interface_index_to_luid(*permit_index); });
        if (!luid) {
            co_return plain("Failed to resolve tunnel adapter LUID for the tunnel permits: " + luid.error().one_line());
        }
        if (auto r = co_await blocking_step(ops_.blocking, [&] { return ops_.service_tunnel_permit(*luid); }); !r) {
            co_return plain("nolt-service tunnel permit failed (" + r.error().one_line() +
                            "); the kill switch would block the tunnel too");
        }
        NOLT_INFO(
            "Tunnel permits active for this attempt's adapter (DNS ALE + transport UDP/TCP 53, IPv4 kill-switch lift, "
            "inbound tunnel block; LUID {:#x})",
            *luid);
    }

    if (stop_seen()) co_return shut_down;
    TunRouteRequest request;
    for (const auto& text : tun_.dns_servers) {
        if (const auto a = platform::parse_address(text)) request.dns_servers.push_back(*a);
    }
    if (request.dns_servers.empty()) NOLT_WARN("no usable DNS servers in [tun] config; adapter DNS left unchanged");
    {
        auto name = co_await blocking_step(ops_.blocking, [&] { return dev.adapter_name(); });
        if (!name) co_return routes("Failed to query the tunnel adapter name for route setup: " + name.error().one_line());
        auto route_index = co_await blocking_step(ops_.blocking, [&] { return dev.adapter_index(); });
        if (!route_index) {
            co_return routes("Failed to query the tunnel adapter index for route setup: " +
                             route_index.error().one_line());
        }
        request.adapter_name = std::move(name).value();
        request.if_index = *route_index;
        request.server_ip = server_ip_;
        auto guard = co_await blocking_step(ops_.blocking,
                                            [&] { return ops_.apply_tunnel_routes(request, state_file_, pause_); });
        if (!guard) co_return routes("Failed to set up tunnel routes: " + guard.error().one_line());
        attempt.routes = std::move(guard).value();
    }
    if (stop_seen()) co_return shut_down;

    counter_ = 0;
    co_return co_await session(attempt);
}

awaitable<AttemptEnd> TunRun::session(Attempt& attempt) {
    using namespace asio::experimental::awaitable_operators;
    attempt.stop.emplace(false);
    const std::uint64_t luid = attempt.routes->adapter_luid();
    auto selected = co_await (attempt.device->run(std::move(attempt.tunnel), attempt.stop->subscribe()) ||
                              wait_for_shutdown(*shutdown_) || ops_.route_watchdog(luid));
    if (selected.index() == 1) {
        NOLT_INFO("Shutdown signal received during tunnel run");
        attempt.stop->set(true);
    }
    if (stop_seen()) co_return AttemptEnd{AttemptEnd::Shutdown, {}, {}};
    if (selected.index() == 0) {
        auto& ended = std::get<0>(selected);
        if (ended) {
            NOLT_INFO("TUN device run completed normally");
            co_return AttemptEnd{AttemptEnd::Completed, {}, {}};
        }
        co_return AttemptEnd{AttemptEnd::Lost, {}, std::move(ended).error()};
    }
    co_return AttemptEnd{AttemptEnd::Lost, {}, std::move(std::get<2>(selected))};
}

awaitable<Status> TunRun::run() {
    if (unheard_) co_return fail(std::move(*unheard_));
    if (!config_.server.empty() || !config_.routing.empty()) {
        co_return fail(Error(
            "multi-server routing ([[server]] / [routing.<name>]) is only supported in SOCKS5 mode; remove those "
            "sections or disable TUN mode"));
    }
    if (auto r = ops_.check_mtu(config_.tun.mtu); !r) co_return r;
    if (!ops_.can_set_adapter_dns()) {
        co_return fail(Error(
            "full-tunnel mode needs Windows 10 version 2004 (build 19041) or later: this system lacks "
            "SetInterfaceDnsSettings, which sets the tunnel adapter's DNS servers"));
    }
    if (auto r = co_await ops_.check_server_files(); !r) co_return r;
    // From here on, a stop request is looked at after each step of the start.
    if (stop_seen()) co_return co_await end_cleanly();

    NOLT_INFO("Starting N-OLT Client in TUN mode (full VPN)");
    NOLT_INFO("Server: {}", config_.server_address);
    NOLT_INFO("TUN interface: {} (IP will be assigned by server)",
              config_.tun.interface_name.value_or("(auto-assigned by OS)"));

    // A second run would take the running one's pid file, repair its routes away as a
    // crashed run's and end its service session: it stops here, before any of them, with the
    // lock the folder's preparation takes. Released last, once everything below has been undone.
    auto state_dir = co_await blocking_step(ops_.blocking, [&] { return ops_.prepare_route_state_dir(); });
    // A stop request ends the listing of a stranger's folder, and the preparation with it.
    if (!state_dir && stop_seen()) co_return co_await end_cleanly();
    if (!state_dir) co_return fail(std::move(state_dir).error());
    state_file_ = state_dir->state_file;
    const std::shared_ptr<void> run_lock = std::move(state_dir->run_lock);
    if (stop_seen()) co_return co_await end_cleanly();

    // The pid file is the run's first save: leftovers of killed saves go before it. The run is
    // elevated, and programs that are not can write the data directory: it is reached without
    // following a link and held, and its files are written and deleted through the hold.
    DataDir data_dir;
    auto written = co_await blocking_step(ops_.blocking, [&]() -> Result<PidFileGuard> {
        NOLT_TRY(DataDir dir,
                 open_data_dir(config_.data_dir, platform::Folder::Links::Refuse, state_dir->refuse_data_dir));
        data_dir = dir;
        remove_run_leftovers(*dir, config_);
        return write_pid_file(std::move(dir));
    });
    if (!written) co_return fail(std::move(written).error());
    PidFileGuard pid_guard = std::move(written).value();
    if (stop_seen()) co_return co_await end_cleanly();

    url_ = parse_server_url(config_.server_address);

    if (auto r = co_await blocking_step(ops_.blocking, [&] { return ops_.restore_leftover_route_state(state_file_); });
        !r) {
        co_return r;
    }
    if (stop_seen()) co_return co_await end_cleanly();

    // A state file where any user could have written it is never read: the repair above
    // works from the protected one only. What stands at its name goes itself, a link never
    // followed; a folder stays.
    co_await blocking_step(ops_.blocking, [&] {
        const std::filesystem::path legacy = "route_state.json";
        if (!data_dir->kind_of(legacy)) return;
        const auto shown = escape_untrusted_path(data_dir->path() / legacy);
        NOLT_WARN(
            "ignoring legacy route state file at {} (user-writable location); deleting it without trusting its "
            "contents",
            shown);
        if (auto removed = file::remove_file(*data_dir, legacy); !removed)
            NOLT_WARN("could not delete {}: {}", shown, file::error_text(removed.error()));
    });

    // A lookup can wait on an unanswering name server for the resolver's whole time limit: a
    // stop request does not wait for it.
    auto lookup = [resolve = ops_.resolve_ipv4, host = url_.host, port = url_.port] { return resolve(host, port); };
    auto looked_up = co_await blocking_unless_shutdown(ops_.blocking, *shutdown_, std::move(lookup));
    if (!looked_up) co_return co_await end_on_stop();
    auto resolved = std::move(*looked_up);
    if (!resolved) {
        co_return fail(std::move(resolved).error().context(fmt::format("Failed to resolve VPN server '{}'", url_.host)));
    }
    server_ip_ = *resolved;
    const asio::ip::tcp::endpoint server(server_ip_, url_.port);
    if (auto r = co_await blocking_step(ops_.blocking,
                                        [&] { return ops_.check_route_leftovers(state_file_, server_ip_); });
        !r) {
        co_return r;
    }
    if (stop_seen()) co_return co_await end_cleanly();

    // The signature's check may fetch revocation lists: not waited for either. A library
    // checked after the run has ended is let go where the check ends.
    auto verify = [check = ops_.locate_and_verify_wintun] { return check(); };
    auto verified = co_await blocking_unless_shutdown(ops_.blocking, *shutdown_, std::move(verify));
    if (!verified) co_return co_await end_on_stop();
    auto wintun = std::move(*verified);
    if (!wintun) co_return fail(std::move(wintun).error());
    std::shared_ptr<void> wintun_hold = std::move(wintun).value();

    co_await ops_.start_statistics(config_, data_dir);
    if (stop_seen()) co_return co_await end_cleanly();

    counter_ = 0;
    tun_ = config_.tun;
    blocks_armed_ = false;

    co_await ops_.start_dashboard(config_, *shutdown_);

    for (;;) {
        if (stop_seen()) co_return co_await end_cleanly();
        if (counter_ >= kTunAttemptLimit) {
            NOLT_ERROR("Max connection attempts ({}) reached, giving up", kTunAttemptLimit);
            co_return co_await give_up(make_error("Failed to connect after {} attempts", kTunAttemptLimit));
        }
        NOLT_INFO("Connecting VPN tunnel to {}:{}{} (attempt {})", url_.host, url_.port, url_.path, counter_ + 1);

        Attempt attempt;
        // A connect against a server that stalls can take its whole time limit: a stop
        // request does not wait for it.
        auto connected =
            co_await race(ops_.connect_tunnel(url_.host, url_.port, url_.path, server), wait_for_shutdown(*shutdown_));
        if (connected.index() == 1) continue;
        auto tunnel = std::get<0>(std::move(connected));
        if (!tunnel) {
            const Error error = std::move(tunnel).error();
            NOLT_ERROR("Failed to connect VPN tunnel: {}", untrusted(error.one_line()));
            ++counter_;
            ops_.record_reconnect();
            if (counter_ >= kTunAttemptLimit) {
                NOLT_ERROR("Max connection attempts ({}) reached, giving up", kTunAttemptLimit);
                co_return co_await give_up(
                    make_error("Failed to connect after {} attempts: {}", kTunAttemptLimit, error.one_line()));
            }
            if (stop_seen()) continue;
            const auto delay = ops_.retry_delay(counter_);
            NOLT_WARN("Retrying in {} ms (attempt {}/{})", delay.count(), counter_, kTunAttemptLimit);
            co_await back_off(delay);
            continue;
        }
        attempt.tunnel = std::move(tunnel).value();

        AttemptEnd end = co_await attempt_steps(attempt);
        switch (end.kind) {
            case AttemptEnd::Shutdown:
            case AttemptEnd::Completed:
                co_await release(attempt);
                co_return co_await end_cleanly();
            case AttemptEnd::Lost: {
                NOLT_ERROR("TUN device error: {}", end.lost.one_line());
                ++counter_;
                ops_.record_reconnect();
                if (stop_seen()) break;
                const auto delay = ops_.retry_delay(counter_);
                NOLT_WARN("Tunnel disconnected, reconnecting in {} ms (attempt {}/{})", delay.count(), counter_,
                          kTunAttemptLimit);
                co_await back_off(delay);
                break;
            }
            case AttemptEnd::Failed: {
                // A step that failed while the run is stopping (a poll the stop request cut
                // short among them) is not retried: the run ends as it was asked to.
                if (stop_seen()) {
                    NOLT_INFO("{}", untrusted(end.failure.message));
                    break;
                }
                NOLT_ERROR("{}", untrusted(end.failure.message));
                ++counter_;
                const auto delay = ops_.retry_delay(counter_);
                switch (end.failure.wording) {
                    case RetryWording::Plain:
                        NOLT_WARN("Retrying in {} ms (attempt {}/{})", delay.count(), counter_, kTunAttemptLimit);
                        break;
                    case RetryWording::DeviceCreation:
                        NOLT_WARN("Retrying TUN device creation in {} ms", delay.count());
                        break;
                    case RetryWording::RouteSetup: {
                        // Changes an earlier session left that no attempt could take over fail
                        // every retry the same way: the run ends now, the blocks held. The
                        // failed attempt goes first: what its rollback could not undo on its
                        // own adapter goes with that adapter, and is no leftover of anyone's.
                        co_await release(attempt);
                        auto leftovers = co_await blocking_step(
                            ops_.blocking, [&] { return ops_.check_route_leftovers(state_file_, server_ip_); });
                        if (!leftovers) co_return co_await give_up(std::move(leftovers).error());
                        NOLT_WARN("Retrying route setup in {} ms (attempt {}/{})", delay.count(), counter_,
                                  kTunAttemptLimit);
                        break;
                    }
                }
                // The failed attempt's adapter and routes stay in place through the wait (but
                // for a failed route setup's, released above).
                co_await back_off(delay);
                break;
            }
        }
        co_await release(attempt);
    }
}

}  // namespace

const Error& blocks_stay_error() {
    static const Error error("the final Disconnect failed: the leak-protection blocks stay installed");
    return error;
}

awaitable<Status> run_tun_mode(ClientConfig config, TunRunOps ops, RunStop stop) {
    TunRun run(std::move(config), std::move(ops), std::move(stop));
    co_return co_await run.run();
}

}  // namespace nolt::client
