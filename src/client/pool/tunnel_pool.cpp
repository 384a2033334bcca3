/*
 * Keeps multiplexed tunnels to each configured server open, so that new flows can share a
 * connection instead of each making its own. acquire prunes dead tunnels and hands out the
 * least-loaded usable one, or connects when there is none; background tasks refill the pool, watch
 * each tunnel for death or rotation, and log statistics. They all share one PoolState inside Core,
 * touched only with the core mutex held, and that mutex is released before any co_await. The tasks
 * hold the core weakly, so they end by themselves once the pool is gone.
 */
#include "client/pool/tunnel_pool.hpp"

#include "client/metrics/counters.hpp"
#include "common/jitter.hpp"
#include "common/log.hpp"

#include <cmath>
#include <limits>
#include <random>

namespace nolt::client {

NOLT_LOG_TARGET(kPoolTarget);

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Counts, once per tunnel, the tunnels that died young, and ends the refills' back-off
// once a tunnel opened after the last such death has lived long enough. Lives are
// measured when the pool looks (a death is seen at most one check interval late).
void review_lives(const PoolHandle& h, PoolState& st) {
    const auto now = h.clock.now();
    for (auto& e : st.tunnels) {
        const bool alive = e.tunnel->is_alive();
        // A dead entry can be met again before it is pruned, because top_up reviews without
        // erasing; death_noted keeps one death from raising short_lived twice.
        if (!alive && e.death_noted) continue;
        if (!alive) e.death_noted = true;
        const auto lived = now - e.joined_at;
        // If the last short death was noted at t=100, a tunnel joined at t=90 never ends the
        // back-off, however long it lives; one joined at t=105 does, once its life reaches the
        // threshold.
        if (lived >= kSettledTunnelLife) {
            // One that outlived the trouble shows nothing about the server now.
            if (st.short_lived > 0 && (!st.last_short_death || e.joined_at >= *st.last_short_death)) {
                NOLT_LOG(spdlog::level::info, "pool '{}': a tunnel has lived {}s — refills no longer wait", h.name,
                     kSettledTunnelLife.count());
                st.short_lived = 0;
                st.last_short_death.reset();
            }
            continue;
        }
        if (alive) continue;
        ++st.short_lived;
        st.last_short_death = now;
        NOLT_LOG(spdlog::level::warn, "pool '{}': tunnel died after {:.1f}s ({} in a row) — refills wait {}", h.name,
             std::chrono::duration<double>(lived).count(), st.short_lived,
             duration_debug(reconnect_backoff(st.short_lived)));
    }
}

// How long a refill waits: nothing, or the connect back-off while tunnels die young.
Clock::duration refill_delay(const PoolState& st) {
    // consecutive_failures would not do here, because each successful connect resets it; a server
    // that accepts tunnels and soon drops them is slowed through short_lived instead.
    if (st.short_lived == 0) return Clock::duration::zero();
    return reconnect_backoff(st.short_lived);
}

void join(const PoolHandle& h, PoolState& st, const std::shared_ptr<MuxTunnel>& tunnel) {
    st.tunnels.push_back(PooledTunnel::make(tunnel, h.policy));
    // make leaves joined_at unset. It comes from the pool's clock because review_lives subtracts
    // it from that same clock's now.
    st.tunnels.back().joined_at = h.clock.now();
}

std::size_t prune_dead(const PoolHandle& h, PoolState& st) {
    // The review must come before the erase: a short life can no longer be counted once its entry
    // is gone.
    review_lives(h, st);
    const auto before = st.tunnels.size();
    std::erase_if(st.tunnels, [](const PooledTunnel& e) { return !e.tunnel->is_alive(); });
    return before - st.tunnels.size();
}

// The pointer aims into st.tunnels, so it holds only while the lock is kept and the list is
// unchanged; look it up again after any unlock.
PooledTunnel* find_entry(PoolState& st, const MuxTunnel* t) {
    for (auto& e : st.tunnels)
        if (e.tunnel.get() == t) return &e;
    return nullptr;
}

// Least-loaded entry among the assignable ones (earliest on ties); with `cap`, only
// entries below it count.
PooledTunnel* least_loaded(PoolState& st, std::optional<std::uint64_t> cap) {
    PooledTunnel* best = nullptr;
    std::size_t best_flows = 0;
    for (auto& e : st.tunnels) {
        if (!e.is_assignable()) continue;
        const std::size_t flows = e.tunnel->active_flows();
        // The cap is exclusive: with a cap of 8, a tunnel carrying 8 flows is full. If every entry
        // is skipped the result is null.
        if (cap && flows >= *cap) continue;
        if (!best || flows < best_flows) {
            best = &e;
            best_flows = flows;
        }
    }
    return best;
}

// Called with the lock held after a connect succeeds or fails. The count only grows, so a waiter
// that remembers an earlier value can tell that some connect has finished since.
void connect_finished(PoolHandle::Core& core) {
    ++core.state.connects_finished;
    core.connect_done.set(core.state.connects_finished);
}

asio::awaitable<Result<std::shared_ptr<MuxTunnel>>> limited_connect(const PoolHandle& h) {
    // Each tunnel is connected on (and so lives on) the next loop: the pool's tunnels, and
    // the flows they carry, spread over the processors.
    auto placed = run_on(next_loop_or(h.ex), (*h.connector)());
    // The first side to finish wins and the other is cancelled; index 1 means the sleep won. A
    // connect that fails in time still counts as finished, so its own error is returned through
    // index 0.
    auto r = co_await (std::move(placed) || h.clock.sleep(kPooledConnectLimit));
    if (r.index() == 1)
        co_return fail(make_error("Pooled tunnel connect timed out after {}s", kPooledConnectLimit.count()));
    co_return std::get<0>(std::move(r));
}

// Lists flow counts in pool order, for example "[3, 0, 1]", including draining tunnels.
std::string flows_list(const PoolState& st) {
    std::vector<std::size_t> flows;
    for (const auto& e : st.tunnels) flows.push_back(e.tunnel->active_flows());
    return fmt::format("[{}]", fmt::join(flows, ", "));
}

}  // namespace

PoolClock PoolClock::real() {
    PoolClock c;
    c.now = [] { return Clock::now(); };
    c.sleep = [](Clock::duration d) { return sleep_for(d); };
    return c;
}

std::size_t PoolState::assignable() const {
    std::size_t n = 0;
    for (const auto& e : tunnels) n += e.is_assignable();
    return n;
}

std::chrono::milliseconds reconnect_backoff(std::uint32_t failures) {
    // Doubles from 500 ms: 0 or 1 failures give 500 ms, 2 give 1 s, 6 give 16 s. From 7 on the
    // shift stays at 6, whose 32 s is cut to 30 s, so a large count cannot overflow the shift.
    const std::uint32_t k = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 6);
    return std::min(std::chrono::milliseconds(500LL << k), std::chrono::milliseconds(30000));
}

std::string mux_path_for(std::string_view server_path, std::string_view configured) {
    // A configured path is used verbatim. Otherwise "/a/" becomes "/a/mux", "/a/mux/" becomes
    // "/a/mux", and an empty path or "/" becomes "/mux".
    if (!configured.empty()) return std::string(configured);
    while (!server_path.empty() && server_path.back() == '/') server_path.remove_suffix(1);
    std::string out(server_path);
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, "/mux") == 0) return out;
    return out + "/mux";
}

PooledTunnel PooledTunnel::make(std::shared_ptr<MuxTunnel> tunnel, const PoolPolicy& policy) {
    PooledTunnel e;
    e.tunnel = std::move(tunnel);
    // Each tunnel draws its own jittered limits, so tunnels opened together need not all rotate
    // together.
    const double secs = apply_jitter(std::chrono::duration<double>(policy.rotate_after).count(), policy.rotation_jitter);
    const double max_secs = std::chrono::duration<double>(Clock::duration::max()).count();
    // Compared as floating-point seconds first, because converting a value beyond the clock's
    // range to integer ticks would overflow.
    e.rotate_after = secs >= max_secs ? Clock::duration::max()
                                      : std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(secs, 0.0)));
    const double bytes = apply_jitter(static_cast<double>(policy.rotate_after_bytes), policy.rotation_jitter);
    // Written as a negation so that NaN also lands here, along with zero and negatives. The next
    // bound is 2^64, the first double too large for the cast to uint64_t.
    if (!(bytes > 0))
        e.rotate_after_bytes = 0;
    else if (bytes >= 18446744073709551616.0)
        e.rotate_after_bytes = std::numeric_limits<std::uint64_t>::max();
    else
        e.rotate_after_bytes = static_cast<std::uint64_t>(bytes);
    return e;
}

// ---------------------------------------------------------------------------------------
// The pool

std::shared_ptr<TunnelPool> TunnelPool::create(Executor ex, std::string name, std::uint64_t pool_size,
                                               std::uint64_t pool_max, std::uint64_t max_flows_per_conn,
                                               PoolPolicy policy, PoolConnector connector, PoolClock clock) {
    std::shared_ptr<TunnelPool> p(new TunnelPool());
    p->core_ = std::make_shared<PoolHandle::Core>();
    // The handle's core is weak while core_ is the owning reference, so tasks that copy the handle
    // do not keep the pool's state alive. No tunnel is opened here; the first acquire starts that.
    p->handle_ = PoolHandle{std::move(name), policy, p->core_,
                            std::make_shared<const PoolConnector>(std::move(connector)), pool_size, std::move(clock),
                            ex};
    p->pool_max_ = pool_max;
    p->max_flows_per_conn_ = max_flows_per_conn;
    spawn(ex, pool_stats_task(p->handle_), "pool stats");
    return p;
}

PoolState TunnelPool::snapshot() const {
    // The copy is finished before the guard unlocks. It holds shared pointers, so a snapshot that
    // is kept also keeps its tunnels in memory.
    std::lock_guard<std::mutex> g(core_->mutex);
    return core_->state;
}

asio::awaitable<Result<std::shared_ptr<MuxTunnel>>> TunnelPool::acquire() {
    // The local copy keeps the core alive across suspensions, but h refers to a member, so the
    // pool object itself must outlive this coroutine.
    auto core = core_;
    const PoolHandle& h = handle_;
    std::optional<std::uint64_t> shared_seen;  // connects_finished when we began waiting on a shared connect
    for (;;) {
        std::unique_lock<std::mutex> g(core->mutex);
        PoolState& st = core->state;
        if (const auto pruned = prune_dead(h, st); pruned > 0)
            NOLT_LOG(spdlog::level::info, "pool '{}': pruned {} dead tunnel(s), {} live", h.name, pruned, st.tunnels.size());
        if (auto* e = least_loaded(st, max_flows_per_conn_)) {
            auto t = e->tunnel;
            top_up(h, st);
            co_return t;
        }
        const std::size_t assignable = st.assignable();
        if (assignable > 0) {
            // The per-tunnel cap is soft: growth happens in the background while this caller gets
            // the least-loaded tunnel even if it is full. With pool_max 4, three assignable
            // tunnels and one connecting already block further growth.
            if (assignable + st.connecting < pool_max_) {
                NOLT_LOG(spdlog::level::info, "pool '{}': all {} tunnel(s) at cap {}, growing", h.name, assignable,
                     max_flows_per_conn_);
                spawn_connect(h, st, Clock::duration::zero());
            }
            auto t = least_loaded(st, std::nullopt)->tunnel;
            top_up(h, st);
            co_return t;
        }
        // No usable tunnel. A caller's connect already running is shared, so a burst of
        // new connections starts one connect, not one each; a shared connect that failed
        // fails its waiters with the same error.
        if (shared_seen && st.shared_connect_error && !st.shared_connect) co_return fail(*st.shared_connect_error);
        if (st.shared_connect) {
            // Read under the lock, so a connect that finishes before the wait begins has already
            // moved the count past seen. Background connects move it too, so a waiter may wake
            // while the shared connect still runs; the loop then checks everything again.
            const std::uint64_t seen = st.connects_finished;
            shared_seen = seen;
            g.unlock();
            const auto finished_since = [seen](std::uint64_t v) { return v > seen; };
            (void)co_await core->connect_done.wait_until(finished_since);
            continue;
        }
        // Both marks are set before unlocking, so callers arriving during the connect wait on it
        // instead of starting another.
        ++st.connecting;
        st.shared_connect = true;
        st.shared_connect_error.reset();
        g.unlock();
        auto r = co_await limited_connect(h);
        g.lock();
        if (st.connecting > 0) --st.connecting;
        st.shared_connect = false;
        if (r) {
            st.consecutive_failures = 0;
            ++st.handshakes;
            join(h, st, *r);
            NOLT_LOG(spdlog::level::info, "pool '{}': first tunnel established", h.name);
            spawn_watcher(h, *r);
            top_up(h, st);
            // The tunnel, the cleared flag and the count all change under one hold of the lock, so
            // a woken waiter sees them together and finds the new tunnel.
            connect_finished(*core);
            co_return std::move(*r);
        }
        ++st.consecutive_failures;
        NOLT_LOG(spdlog::level::warn, "pool '{}': connect failed (attempt {}): {}", h.name, st.consecutive_failures,
             r.error().one_line());
        // This caller gets its error at once; the retry runs in the background after the back-off,
        // and only if the pool is below its target.
        if (st.assignable() + st.connecting < h.pool_size)
            spawn_connect(h, st, reconnect_backoff(st.consecutive_failures));
        st.shared_connect_error = r.error();
        connect_finished(*core);
        co_return fail(std::move(r).error());
    }
}

void TunnelPool::top_up(const PoolHandle& h, PoolState& st) {
    // A tunnel that just died young makes this very refill wait already.
    review_lives(h, st);
    // Taken once, because spawn_connect raises connecting inside the loop. With pool_size 3, one
    // assignable and one connecting, have is 2 and exactly one connect starts. The caller must
    // hold the lock.
    const std::uint64_t have = st.assignable() + st.connecting;
    for (std::uint64_t i = have; i < h.pool_size; ++i) {
        NOLT_LOG(spdlog::level::debug, "pool '{}': pre-warming tunnel (below target)", h.name);
        spawn_connect(h, st, refill_delay(st));
    }
}

void TunnelPool::spawn_connect(const PoolHandle& h, PoolState& st, Clock::duration delay) {
    // Counted now rather than when the delay ends, so later top-ups see the waiting connect and do
    // not start duplicates.
    ++st.connecting;
    spawn(h.ex, pool_connect_task(h, delay), "pool connect");
}

void TunnelPool::spawn_watcher(const PoolHandle& h, const std::shared_ptr<MuxTunnel>& tunnel) {
    spawn(h.ex, pooled_tunnel_watcher(h, tunnel), "pool watcher");
}

// ---------------------------------------------------------------------------------------
// Background tasks

asio::awaitable<void> pool_connect_task(PoolHandle h, Clock::duration delay) {
    if (delay > Clock::duration::zero()) co_await h.clock.sleep(delay);
    // Checked after the delay to avoid connecting for a pool that is gone, and again after the
    // connect, during which the pool may also have gone.
    if (h.core.expired()) co_return;
    auto r = co_await limited_connect(h);
    auto core = h.core.lock();
    if (!core) co_return;
    std::lock_guard<std::mutex> g(core->mutex);
    PoolState& st = core->state;
    if (st.connecting > 0) --st.connecting;
    if (r) {
        st.consecutive_failures = 0;
        ++st.handshakes;
        join(h, st, *r);
        NOLT_LOG(spdlog::level::info, "pool '{}': tunnel established ({} live)", h.name, st.tunnels.size());
        TunnelPool::spawn_watcher(h, *r);
        TunnelPool::top_up(h, st);
    } else {
        ++st.consecutive_failures;
        NOLT_LOG(spdlog::level::warn, "pool '{}': background connect failed (attempt {}): {}", h.name,
             st.consecutive_failures, r.error().one_line());
        // This connect has already left connecting, so the sum shows the real shortfall. One
        // failure starts at most one retry, which keeps retries from multiplying.
        if (st.assignable() + st.connecting < h.pool_size)
            TunnelPool::spawn_connect(h, st, reconnect_backoff(st.consecutive_failures));
    }
    connect_finished(*core);
}

asio::awaitable<void> pooled_tunnel_watcher(PoolHandle h, std::weak_ptr<MuxTunnel> weak) {
    for (;;) {
        co_await h.clock.sleep(h.policy.check_interval);
        // The strong references to tunnel and core live only within one pass, so the sleep at the
        // top of the loop keeps neither alive.
        auto t = weak.lock();
        if (!t) co_return;
        auto core = h.core.lock();
        if (!core) co_return;
        std::unique_lock<std::mutex> g(core->mutex);
        PoolState& st = core->state;
        if (!t->is_alive()) {
            // Removes every dead entry, not just this one, so n may exceed 1. It can also be 0
            // when acquire or another watcher pruned first.
            const auto n = prune_dead(h, st);
            if (n > 0) {
                NOLT_LOG(spdlog::level::info, "pool '{}': tunnel died, pruned {} ({} live), topping up", h.name, n,
                     st.tunnels.size());
                for (std::size_t i = 0; i < n; ++i) metrics::record_reconnect();
                TunnelPool::top_up(h, st);
            }
            co_return;
        }
        PooledTunnel* e = find_entry(st, t.get());
        if (!e) co_return;
        review_lives(h, st);
        if (!e->draining) {
            const bool by_bytes = t->bytes_transferred() >= e->rotate_after_bytes;
            // The byte limit starts draining even under traffic, while the age limit also waits
            // until no flow was active within kDrainIdle.
            if (by_bytes || (t->age() >= e->rotate_after && t->recently_active_flows(kDrainIdle) == 0)) {
                e->draining = true;
                e->draining_since = h.clock.now();
                ++st.rotations;
                metrics::record_reconnect();
                NOLT_LOG(spdlog::level::info, "pool '{}': tunnel hit rotation threshold (age {:.0f}s, {} bytes) — draining",
                     h.name, std::chrono::duration<double>(t->age()).count(), t->bytes_transferred());
                TunnelPool::top_up(h, st);
            }
        }
        if (!e->draining) continue;
        g.unlock();
        const auto reaped = co_await t->reap_idle_flows(kDrainIdle);
        if (reaped > 0)
            NOLT_LOG(spdlog::level::debug, "pool '{}': reaped {} idle flow(s) from draining tunnel", h.name, reaped);
        g.lock();
        // The list may have changed while the lock was released, so the old pointer must not be
        // used. draining_since is set together with draining, so it holds a value here.
        e = find_entry(st, t.get());
        if (!e) co_return;
        const bool timed_out = h.clock.now() - *e->draining_since >= h.policy.drain_timeout;
        if (t->active_flows() == 0 || timed_out) {
            // Erased before shutdown so that acquire cannot hand it out any more and review_lives
            // does not take a planned close for an early death. t keeps the tunnel alive until
            // shutdown has been called.
            std::erase_if(st.tunnels, [&](const PooledTunnel& x) { return x.tunnel == t; });
            if (timed_out)
                NOLT_LOG(spdlog::level::warn, "pool '{}': drain exceeded {} — failing {} remaining flow(s)", h.name,
                     duration_debug(std::chrono::duration_cast<std::chrono::milliseconds>(h.policy.drain_timeout)),
                     t->active_flows());
            else
                NOLT_LOG(spdlog::level::debug, "pool '{}': drained tunnel closed ({} live)", h.name, st.tunnels.size());
            g.unlock();
            t->shutdown();
            co_return;
        }
    }
}

asio::awaitable<void> pool_stats_task(PoolHandle h) {
    for (;;) {
        {
            // The inner scope drops both the lock and the strong core reference before the sleep;
            // otherwise the core would outlive its pool by up to a minute.
            auto core = h.core.lock();
            if (!core) co_return;
            std::lock_guard<std::mutex> g(core->mutex);
            const PoolState& st = core->state;
            std::size_t live = 0, draining = 0;
            for (const auto& e : st.tunnels) {
                live += e.tunnel->is_alive();
                draining += e.draining;
            }
            NOLT_LOG(spdlog::level::info, "pool '{}': {} live ({} draining, {} connecting), flows/tunnel {}, {} handshakes, {} rotations",
                 h.name, live, draining, st.connecting, flows_list(st), st.handshakes, st.rotations);
        }
        co_await h.clock.sleep(std::chrono::seconds(60));
    }
}

// ---------------------------------------------------------------------------------------
// The set of pools

PoolConnector make_pool_connector(std::shared_ptr<const ServerTarget> target, std::string mux_path) {
    // The lambda owns the target and path, so it can be called again for each new tunnel.
    return [target = std::move(target),
            mux_path = std::move(mux_path)]() -> asio::awaitable<Result<std::shared_ptr<MuxTunnel>>> {
        return connect_mux_tunnel(target, mux_path, MuxTiming{});
    };
}

TunnelPools TunnelPools::from_config(const ServerPool& servers, const Socks5Config& socks5, Executor ex,
                                     PoolClock clock) {
    PoolPolicy policy = PoolPolicy::defaults();
    // Larger settings saturate instead of overflowing when seconds become clock ticks; with
    // nanosecond ticks the limit is about 9.2 billion seconds.
    const auto max_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count());
    policy.rotate_after = socks5.rotate_after_secs >= max_secs ? Clock::duration::max()
                                                               : Clock::duration(std::chrono::seconds(socks5.rotate_after_secs));
    // Dividing the maximum first tests for overflow without causing it. A setting of 512 gives
    // 536870912 bytes.
    policy.rotate_after_bytes = socks5.rotate_after_mb > std::numeric_limits<std::uint64_t>::max() / 1048576
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : socks5.rotate_after_mb * 1048576;
    policy.rotation_jitter = socks5.rotation_jitter;
    TunnelPools out;
    for (const auto& [name, target] : servers.targets()) {
        auto connector = make_pool_connector(target, mux_path_for(target->path, socks5.mux_path));
        // Each server gets its own pool and state, so the size limits apply per server, not across
        // all of them.
        out.pools_[name] = TunnelPool::create(ex, target->name, socks5.pool_size, socks5.pool_max,
                                              socks5.max_flows_per_conn, policy, std::move(connector), clock);
    }
    return out;
}

// An unknown name is not an error: it yields the default entry's pool, so a result does not prove
// that the name is configured.
std::shared_ptr<TunnelPool> TunnelPools::get(std::string_view name) const {
    if (auto it = pools_.find(std::string(name)); it != pools_.end()) return it->second;
    auto it = pools_.find(default_name_);
    // from_config always holds the default entry.
    if (it == pools_.end()) throw std::logic_error("TunnelPools always contains the default entry");
    return it->second;
}

}  // namespace nolt::client
