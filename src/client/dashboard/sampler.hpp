#pragma once
// Every 5 seconds the sampler turns the growing counters into one bucket of
// per-interval amounts and appends it to the 24-hour history.
#include "client/metrics/counters.hpp"
#include "common/async.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace nolt::dashboard {

struct SamplerOptions {
    std::chrono::steady_clock::duration period = std::chrono::seconds(5);
    std::function<std::uint64_t()> clock = metrics::unix_now;  // wall-clock seconds
};

// The bucket between `previous` and a fresh snapshot, and that snapshot.
std::pair<metrics::Bucket, metrics::CounterSnapshot> make_bucket(const metrics::DashboardStats& stats,
                                                                 const metrics::CounterSnapshot& previous,
                                                                 std::uint64_t now);

awaitable<void> dashboard_sampler(std::shared_ptr<metrics::DashboardStats> stats, SamplerOptions options);
inline awaitable<void> dashboard_sampler(std::shared_ptr<metrics::DashboardStats> stats) {
    return dashboard_sampler(std::move(stats), SamplerOptions{});
}
// Ends before its next bucket once the receiver sees a change or its sender is gone.
awaitable<void> dashboard_sampler_with_shutdown(std::shared_ptr<metrics::DashboardStats> stats,
                                                Watch<bool>::Receiver shutdown, SamplerOptions options);

}  // namespace nolt::dashboard
