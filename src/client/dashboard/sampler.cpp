#include "client/dashboard/sampler.hpp"

#include "client/metrics/counters_record.hpp"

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
    for (const auto& d : metrics::kBucketDeltas) b.*d.to = saturating_sub(s.*d.from, p.*d.from);
    b.conns_active = static_cast<std::int64_t>(s.conns_accepted - s.conns_completed);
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
