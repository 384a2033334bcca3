#pragma once
// Pools of multiplexed tunnels, one per exit server: a new flow goes to the least-loaded
// tunnel under a soft per-tunnel cap; the pool keeps `pool_size` tunnels ready, grows to
// `pool_max` under load, rotates tunnels by traffic and idle age (each tunnel's
// thresholds jittered once), drains rotated tunnels and closes them, and retries failed
// connects with back-off.
//
//   auto pools = TunnelPools::from_config(*server_pool, socks5, ex);
//   auto tunnel = co_await pools.get(exit)->acquire();
//   co_await relay_mux_flow(std::move(client), peer, target, *tunnel);
//
// Background tasks (connects, one watcher per tunnel, a statistics line every 60 s) hold
// the pool only weakly and end by themselves once it is gone. The clock and the sleeps
// are a seam so tests drive time.
#include "client/config/sections.hpp"
#include "client/mux/mux_tunnel.hpp"
#include "client/transport/server_pool.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nolt::client {

inline constexpr std::string_view kPoolTarget = "nolt::tunnel_pool";
inline constexpr std::chrono::seconds kPooledConnectLimit{15};
inline constexpr std::chrono::seconds kDrainIdle{120};
// A tunnel that dies younger than this counts against the server like a failed connect:
// the pool's refills then wait the connect back-off, so a server that accepts tunnels and
// drops them at once is not hammered with handshakes. The back-off ends once a tunnel
// opened after the last such death has lived this long (as long as the longest wait).
inline constexpr std::chrono::seconds kSettledTunnelLife{30};

struct PoolPolicy {
    std::uint64_t rotate_after_bytes = 256ull * 1024 * 1024;
    double rotation_jitter = 0.2;
    std::chrono::steady_clock::duration rotate_after = std::chrono::seconds(600);
    std::chrono::steady_clock::duration drain_timeout = std::chrono::seconds(3600);
    std::chrono::steady_clock::duration check_interval = std::chrono::seconds(1);

    static PoolPolicy defaults() { return {}; }
};

// Time as the pool sees it: the current instant and a cancellable sleep.
struct PoolClock {
    using Clock = std::chrono::steady_clock;
    std::function<Clock::time_point()> now;
    std::function<asio::awaitable<void>(Clock::duration)> sleep;
    static PoolClock real();
};

// The only way a pool reaches the network: each call connects one tunnel.
using PoolConnector = std::function<asio::awaitable<Result<std::shared_ptr<MuxTunnel>>>()>;

struct PooledTunnel {
    std::shared_ptr<MuxTunnel> tunnel;
    std::chrono::steady_clock::duration rotate_after{};
    std::uint64_t rotate_after_bytes = 0;
    bool draining = false;
    std::optional<std::chrono::steady_clock::time_point> draining_since;
    // When it joined the pool, on the pool's clock; its death is counted once.
    std::chrono::steady_clock::time_point joined_at{};
    bool death_noted = false;

    static PooledTunnel make(std::shared_ptr<MuxTunnel> tunnel, const PoolPolicy& policy);
    bool is_assignable() const { return !draining && tunnel->is_alive(); }
};

struct PoolState {
    std::vector<PooledTunnel> tunnels;
    std::uint64_t connecting = 0;
    std::uint64_t handshakes = 0;
    std::uint64_t rotations = 0;
    std::uint32_t consecutive_failures = 0;
    // Tunnels that died before kSettledTunnelLife since the back-off last ended; while
    // above 0, every refill waits reconnect_backoff of it.
    std::uint32_t short_lived = 0;
    std::optional<std::chrono::steady_clock::time_point> last_short_death;
    // A caller's connect on an empty pool that other callers share.
    bool shared_connect = false;
    std::optional<Error> shared_connect_error;
    std::uint64_t connects_finished = 0;

    std::size_t assignable() const;
};

class TunnelPool;

// What background tasks hold instead of the pool.
struct PoolHandle {
    struct Core {
        std::mutex mutex;
        PoolState state;
        Watch<std::uint64_t> connect_done{0};  // connects_finished, for callers waiting on a shared connect
    };
    std::string name;
    PoolPolicy policy;
    std::weak_ptr<Core> core;
    std::shared_ptr<const PoolConnector> connector;
    std::uint64_t pool_size = 0;
    PoolClock clock;
    Executor ex;
};

class TunnelPool : public std::enable_shared_from_this<TunnelPool> {
public:
    static std::shared_ptr<TunnelPool> create(Executor ex, std::string name, std::uint64_t pool_size,
                                              std::uint64_t pool_max, std::uint64_t max_flows_per_conn,
                                              PoolPolicy policy, PoolConnector connector,
                                              PoolClock clock = PoolClock::real());

    // A tunnel for one new flow, or the connector's error. Errors: the connector's, or
    // "Pooled tunnel connect timed out after 15s".
    asio::awaitable<Result<std::shared_ptr<MuxTunnel>>> acquire();

    const std::string& name() const { return handle_.name; }
    // A copy of the state for tests and statistics.
    PoolState snapshot() const;

    // Called with the pool's mutex held (the locked state passed); each returns at once.
    static void top_up(const PoolHandle& h, PoolState& state);
    static void spawn_connect(const PoolHandle& h, PoolState& state, std::chrono::steady_clock::duration delay);
    static void spawn_watcher(const PoolHandle& h, const std::shared_ptr<MuxTunnel>& tunnel);

private:
    TunnelPool() = default;
    std::shared_ptr<PoolHandle::Core> core_;
    PoolHandle handle_;
    std::uint64_t pool_max_ = 0;
    std::uint64_t max_flows_per_conn_ = 0;
};

class TunnelPools {
public:
    static constexpr std::string_view kDefaultName = "default";

    static TunnelPools from_config(const ServerPool& servers, const Socks5Config& socks5, Executor ex,
                                   PoolClock clock = PoolClock::real());
    // The pool of that name, else the default pool.
    std::shared_ptr<TunnelPool> get(std::string_view name) const;
    const std::unordered_map<std::string, std::shared_ptr<TunnelPool>>& pools() const { return pools_; }

private:
    std::string default_name_{kDefaultName};
    std::unordered_map<std::string, std::shared_ptr<TunnelPool>> pools_;
};

PoolConnector make_pool_connector(std::shared_ptr<const ServerTarget> target, std::string mux_path);

// min(500 ms × 2^min(n−1, 6), 30 s), n−1 taken as 0 for n = 0.
std::chrono::milliseconds reconnect_backoff(std::uint32_t failures);
// The configured mux path, else the server path without trailing '/' ending in "/mux".
std::string mux_path_for(std::string_view server_path, std::string_view configured);

// The background tasks.
asio::awaitable<void> pool_connect_task(PoolHandle h, std::chrono::steady_clock::duration delay);
asio::awaitable<void> pooled_tunnel_watcher(PoolHandle h, std::weak_ptr<MuxTunnel> tunnel);
asio::awaitable<void> pool_stats_task(PoolHandle h);

}  // namespace nolt::client
