#pragma once
// The full-tunnel run: prepares the machine once, then runs connection attempts (connect,
// adapter, the service's blocks and permits, routes, session) with back-off until the user
// stops it, and holds the machine blocked when it gives up. Everything it does to the
// system goes through TunRunOps, so its order of steps can be driven by tests.
#include "client/config/client_config.hpp"
#include "client/config/data_dir.hpp"
#include "client/transport/tunnel.hpp"
#include "client/main/stop_requests.hpp"
#include "client/tun/shutdown.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nolt::client {

// Failures counted since the last attempt that installed its routes.
inline constexpr std::uint32_t kTunAttemptLimit = 10;
inline constexpr std::chrono::seconds kTunnelAddressWait{10};

// The reply to Connect, and whether the request reached the service at all: once it has,
// the service may hold blocks for this run whatever it answered.
struct ServiceConnectOutcome {
    Result<std::uint64_t> stale;  // filters the service's sweep could not delete
    bool request_sent = false;
};

// The adapter of one attempt. Going away closes it.
class TunAttemptDevice {
public:
    virtual ~TunAttemptDevice() = default;
    virtual Result<std::string> adapter_name() = 0;
    virtual Result<std::uint32_t> adapter_index() = 0;
    // The data path until it ends or `stop` turns true; cancellable.
    virtual awaitable<Status> run(std::shared_ptr<TunnelConnection> tunnel, ShutdownReceiver stop) = 0;
};

// The applied routing changes of one attempt. Going away rolls them back (blocking).
class TunRouteHold {
public:
    virtual ~TunRouteHold() = default;
    virtual std::uint64_t adapter_luid() const = 0;
};

// What the route setup needs of the attempt.
struct TunRouteRequest {
    std::string adapter_name;
    std::vector<asio::ip::address> dns_servers;
    std::uint32_t if_index = 0;
    asio::ip::address_v4 server_ip;
};

// The route-state file's path, and the run's lock in its folder (released when it goes).
struct TunStateDir {
    std::filesystem::path state_file;
    std::shared_ptr<void> run_lock;
    // Refuses a data directory that is the state folder, lies inside it or holds it, judged
    // from the deepest of its folders that exists, held as the walk reached it; asked before
    // any of it is made. None: nothing to refuse.
    DataDirCheck refuse_data_dir;
};

struct TunRunOps {
    // Checked before anything else; "TUN MTU ..." when the data path cannot carry it.
    std::function<Status(std::uint16_t mtu)> check_mtu;
    // Whether this system can set the tunnel adapter's DNS servers, as every attempt does.
    // Asked with the MTU: a system that cannot is refused before the service is asked for
    // anything and before any route changes, instead of failing every attempt at that step
    // and ending with the machine blocked.
    std::function<bool()> can_set_adapter_dns;
    // The identity key and the prekey bundle, read once before the run writes anything: a
    // run that can never connect leaves no pid file and no statistics entry. Each attempt
    // still reads them again, so a key replaced between attempts is taken.
    std::function<awaitable<Status>()> check_server_files;
    // Start-up, once per run. The blocking ones run on `blocking`.
    // The protected folder of the route-state file, and the one lock of full-tunnel runs on
    // the machine, taken in it before anything there may change (its repair included), before
    // the run writes its pid file, repairs routes or asks the service for anything; held until
    // the run has returned. Its error ends the run as it is: the folder's errors say that
    // they are ("Failed to prepare the route state directory: …"), a refused lock speaks for itself.
    std::function<Result<TunStateDir>()> prepare_route_state_dir;
    // The repair of what a crashed run left. Its error (a record it could not use, which could
    // not be moved aside either, and must not be written over) ends the run.
    std::function<Status(const std::filesystem::path& state_file)> restore_leftover_route_state;
    std::function<Result<asio::ip::address_v4>(const std::string& host, std::uint16_t port)> resolve_ipv4;
    // Whether the route-state file still holds changes of an earlier session that this run
    // cannot take over into its own record: the error names them and how to remove them.
    // Asked before the first attempt and again after a route setup failed, so such a run
    // ends at once instead of failing every attempt behind the service's blocks.
    std::function<Status(const std::filesystem::path& state_file, asio::ip::address_v4 server)> check_route_leftovers;
    // The verified driver library, held until the run ends.
    std::function<Result<std::shared_ptr<void>>()> locate_and_verify_wintun;
    // Metrics and the statistics collector; the last entry, written at a clean stop.
    // The statistics history goes to the data directory the run holds.
    std::function<awaitable<void>(const ClientConfig&, DataDir)> start_statistics;
    std::function<awaitable<void>()> collect_final_statistics;
    std::function<awaitable<void>(const ClientConfig&, ShutdownReceiver)> start_dashboard;

    // One attempt.
    std::function<awaitable<Result<std::shared_ptr<TunnelConnection>>>(
        const std::string& host, std::uint16_t port, const std::string& path, asio::ip::tcp::endpoint server)>
        connect_tunnel;
    std::function<Result<std::unique_ptr<TunAttemptDevice>>(const TunConfig&, const std::string& address)> create_device;
    // The blocking polls (the address wait, the route verification) pause through `pause`,
    // which ends them when the run is asked to stop.
    std::function<Status(std::uint32_t if_index, asio::ip::address_v4, std::chrono::milliseconds limit,
                         const PollPause& pause)>
        wait_for_tunnel_address;
    std::function<Status(std::uint32_t if_index, asio::ip::address_v4)> finalize_tunnel_address_dad;
    std::function<ServiceConnectOutcome(asio::ip::address_v4 server, std::uint16_t port, const std::string& adapter)>
        service_connect;
    std::function<Result<std::uint64_t>(std::uint32_t if_index)> interface_index_to_luid;
    std::function<Status(std::uint64_t luid)> service_tunnel_permit;
    std::function<Result<std::unique_ptr<TunRouteHold>>(const TunRouteRequest&, const std::filesystem::path& state_file,
                                                        const PollPause& pause)>
        apply_tunnel_routes;
    // Ends only when a check fails.
    std::function<awaitable<Error>(std::uint64_t luid)> route_watchdog;
    ServiceDisconnect service_disconnect;
    std::function<void()> record_reconnect;

    // Time, so the back-off can be driven without waiting. The run cuts `sleep` short when
    // it is asked to stop.
    std::function<std::chrono::milliseconds(std::uint32_t attempt)> retry_delay = tun_retry_delay;
    std::function<awaitable<void>(std::chrono::milliseconds)> sleep;
    // Where the blocking steps run; the run's own thread when null.
    asio::thread_pool* blocking = nullptr;
};

// Success after a shutdown request or a data path that ended cleanly; otherwise the
// start-up failure or the give-up error, or blocks_stay_error() when such a stop's final
// Disconnect failed. `stop` is listened for already: a request made at any point of the
// start ends it there, with what it has done undone (the pid file, the lock; while a session
// is set up, its routes, adapter and the service's blocks, as a stop undoes them). A run that
// cannot hear one (its `unheard`) could never be stopped cleanly, so it refuses to start.
// The look-ups of the start (the server's address, the driver's signature) are not waited
// for once a stop is requested; every other step of the start is short, and a request
// made during one takes effect as it ends.
awaitable<Status> run_tun_mode(ClientConfig config, TunRunOps ops, RunStop stop);

// A stop that leaves the service's blocks in place, so the machine offline, is no clean
// end. The ERROR line of the failed Disconnect has already said so and named the recovery:
// the program ends non-zero without saying it twice.
const Error& blocks_stay_error();

}  // namespace nolt::client
