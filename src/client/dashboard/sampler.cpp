#include "client/dashboard/sampler.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace nolt::dashboard {

using metrics::Bucket;
using metrics::CounterSnapshot;

namespace {
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; }

// Tick k is due k periods after the start; a late task gets its overdue ticks back to
// back, so the schedule never shifts and no tick is lost.
awaitable<void> sampling_loop(std::shared_ptr<metrics::DashboardStats> stats, SamplerOptions options) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now();  // the first tick, at once, makes no bucket
    CounterSnapshot previous{};
    for (;;) {
        due += options.period;
        timer.expires_at(due);
        co_await timer.async_wait(use_awaitable);
        auto [bucket, snap] = make_bucket(*stats, previous, options.clock());
        previous = snap;
        stats->push_bucket(bucket);
    }
}
}  // namespace

std::pair<Bucket, CounterSnapshot> make_bucket(const metrics::DashboardStats& stats, const CounterSnapshot& p,
                                               std::uint64_t now) {
    const CounterSnapshot s = stats.counter_snapshot();
    Bucket b;
    b.ts = now - now % 5;
    b.bytes_up = saturating_sub(s.bytes_up, p.bytes_up);
    b.bytes_down = saturating_sub(s.bytes_down, p.bytes_down);
    b.conns_accepted = saturating_sub(s.conns_accepted, p.conns_accepted);
    b.conns_active = static_cast<std::int64_t>(s.conns_accepted - s.conns_completed);
    b.dns_tunnel = saturating_sub(s.dns_tunnel, p.dns_tunnel);
    b.dns_bypass = saturating_sub(s.dns_bypass, p.dns_bypass);
    b.dns_block = saturating_sub(s.dns_block, p.dns_block);
    b.handshakes_ok = saturating_sub(s.handshakes_ok, p.handshakes_ok);
    b.handshakes_fail = saturating_sub(s.handshakes_fail, p.handshakes_fail);
    b.reconnects = saturating_sub(s.reconnects, p.reconnects);
    return {b, s};
}

awaitable<void> dashboard_sampler(std::shared_ptr<metrics::DashboardStats> stats, SamplerOptions options) {
    co_await sampling_loop(std::move(stats), std::move(options));
}

awaitable<void> dashboard_sampler_with_shutdown(std::shared_ptr<metrics::DashboardStats> stats,
                                                Watch<bool>::Receiver shutdown, SamplerOptions options) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto stop = [&]() -> awaitable<void> { co_await shutdown.changed(); };
    co_await (sampling_loop(std::move(stats), std::move(options)) || stop());
}

}  // namespace nolt::dashboard
