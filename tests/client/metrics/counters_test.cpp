/*
 * Checks how the free recorder functions feed the process-wide metrics: once a dashboard instance
 * is installed they count into it, and the byte recorders also count into the registry. Tests that
 * touch this global state put their checks in a body function run in a child process, which
 * returns 0 on success or the number of the failed check as its exit code. The remaining tests
 * build a local DashboardStats and exercise its rings, time windows and counter arithmetic
 * directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "client/metrics/counters.hpp"
#include "client/metrics/registry.hpp"

namespace nolt::metrics {
namespace {

using namespace std::chrono_literals;

// The slot is process-wide and set once, so the lifecycle runs in a fresh process.
int RecordersAreInertUntilInstalledAndTheFirstInstanceStaysBody() {
    // With no instance installed these calls must neither crash nor be buffered; the checks after
    // installation look for leaked counts.
    record_bytes_up(100);
    record_conn_accepted();
    record_dns_query(0, true, 1ms);
    { auto t = HandshakeTimer::start(); }
    if (dashboard_stats() != nullptr) return 1;

    auto first = DashboardStats::make(1000);
    auto second = DashboardStats::make(2000);
    install_dashboard_stats(first);
    install_dashboard_stats(second);
    // Compares pointers, so a second install that replaced the first instance is caught even while
    // both are still empty.
    if (dashboard_stats() != first) return 2;
    // Nothing counted before installation shows up now.
    if (first->counter_snapshot() != CounterSnapshot{}) return 3;
    if (DashboardStats::load(first->dns_cache_hits) != 0) return 4;

    record_bytes_up(7);
    record_bytes_up(0);
    record_bytes_down(9);
    record_conn_accepted();
    record_conn_completed();
    record_conn_tunneled();
    record_conn_bypassed();
    record_conn_blocked();
    record_reconnect();
    if (DashboardStats::load(first->bytes_up) != 7 || DashboardStats::load(first->bytes_down) != 9) return 5;
    if (DashboardStats::load(first->conns_tunneled) != 1 || DashboardStats::load(first->conns_bypassed) != 1 ||
        DashboardStats::load(first->conns_blocked) != 1 || DashboardStats::load(first->reconnects) != 1)
        return 6;
    if (DashboardStats::load(second->bytes_up) != 0) return 7;
    return 0;
}

TEST(MetricsCountersDeathTest, RecordersAreInertUntilInstalledAndTheFirstInstanceStays) {
    // The threadsafe style re-executes the test binary for the child, so the slot starts empty
    // whatever this process has installed. A plain fork would inherit it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(RecordersAreInertUntilInstalledAndTheFirstInstanceStaysBody()), ::testing::ExitedWithCode(0),
                "");
}

// The statistics history carries the traffic whether the dashboard runs or not: the byte
// recorders count into the registry from its creation on.
int BytesReachTheRegistryWithOrWithoutADashboardBody() {
    record_bytes_up(1000);  // no registry yet: nowhere to count
    auto registry = init_metrics();
    if (registry->throughput.bytes_sent.get() != 0) return 1;
    record_bytes_up(100);
    record_bytes_down(40);
    install_dashboard_stats(DashboardStats::make(0));
    record_bytes_up(5);
    record_bytes_down(2);
    // The totals are 100 + 5 = 105 sent and 40 + 2 = 42 received: installing the dashboard must
    // not divert bytes from the registry, and the early 1000 stays lost.
    const MetricsSnapshot s = snapshot_metrics(*global_metrics());
    if (s.bytes_sent_total != 105 || s.bytes_received_total != 42) return 2;
    // The dashboard, installed later, saw only what came after it.
    if (DashboardStats::load(dashboard_stats()->bytes_up) != 5) return 3;
    return 0;
}

TEST(MetricsCountersDeathTest, BytesReachTheRegistryWithOrWithoutADashboard) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(BytesReachTheRegistryWithOrWithoutADashboardBody()), ::testing::ExitedWithCode(0), "");
}

int DnsQueriesSplitByRouteAndAddWholeMicrosecondsBody() {
    auto s = DashboardStats::make(0);
    install_dashboard_stats(s);
    struct Case {
        std::uint8_t route;
        bool hit;
        std::chrono::nanoseconds elapsed;
    };
    // Route 0 counts as tunnel and 1 as bypass, while 2 and the unlisted 7 both land in block.
    // Each duration is cut to whole microseconds before adding: 1500 + 0 + 1000 + 2500 = 5000.
    // Summing nanoseconds first would give 5001.
    const Case cases[] = {{0, false, 1500us}, {1, true, 999ns}, {2, false, 1ms}, {7, true, 2'500'700ns}};
    for (const auto& c : cases) record_dns_query(c.route, c.hit, c.elapsed);
    const bool ok = DashboardStats::load(s->dns_tunnel) == 1 && DashboardStats::load(s->dns_bypass) == 1 &&
                    DashboardStats::load(s->dns_block) == 2 && DashboardStats::load(s->dns_cache_hits) == 2 &&
                    DashboardStats::load(s->dns_time_us_total) == 1500 + 0 + 1000 + 2500;
    return ok ? 0 : 1;
}

TEST(MetricsCountersDeathTest, DnsQueriesSplitByRouteAndAddWholeMicroseconds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(DnsQueriesSplitByRouteAndAddWholeMicrosecondsBody()), ::testing::ExitedWithCode(0), "");
}

int HandshakeTimerCountsOnceEitherWayBody() {
    auto s = DashboardStats::make(0);
    install_dashboard_stats(s);
    {
        // Leaving the scope without finish() is what counts the failure, and no round-trip sample
        // is stored for it.
        auto failed = HandshakeTimer::start();  // dropped on an "error path"
    }
    if (DashboardStats::load(s->handshakes_fail) != 1 || s->rtt_sample_count() != 0) return 1;
    {
        auto ok = HandshakeTimer::start();
        auto moved = std::move(ok);  // the moved-from timer must not count a failure
        // Both timers are destroyed right after this, so neither the finished one nor the
        // moved-from one may add to the single failure counted earlier.
        std::move(moved).finish();
    }
    if (DashboardStats::load(s->handshakes_ok) != 1 || DashboardStats::load(s->handshakes_fail) != 1) return 2;
    if (s->rtt_sample_count() != 1) return 3;
    // The window excludes its end, so the + 1 is needed to include a sample stamped at the current
    // time.
    const auto samples = s->rtt_samples_between(0, unix_now() + 1);
    if (samples.size() != 1 || samples[0].ts + 5 < unix_now()) return 4;
    return 0;
}

TEST(MetricsCountersDeathTest, HandshakeTimerCountsOnceEitherWay) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(HandshakeTimerCountsOnceEitherWayBody()), ::testing::ExitedWithCode(0), "");
}

TEST(MetricsCounters, RingsEvictTheOldestAtTheirBound) {
    DashboardStats s(0);
    // One push beyond the capacity evicts only timestamp 0, leaving 1 through kMaxBuckets in
    // order.
    for (std::uint64_t i = 0; i < DashboardStats::kMaxBuckets + 1; ++i) s.push_bucket(Bucket{.ts = i});
    EXPECT_EQ(s.bucket_count(), DashboardStats::kMaxBuckets);
    const auto all = s.buckets_since(0);
    ASSERT_EQ(all.size(), DashboardStats::kMaxBuckets);
    EXPECT_EQ(all.front().ts, 1u);
    EXPECT_EQ(all.back().ts, DashboardStats::kMaxBuckets);

    for (std::uint64_t i = 0; i < DashboardStats::kMaxRttSamples + 1; ++i)
        s.push_rtt_sample(i, std::chrono::microseconds(i));
    EXPECT_EQ(s.rtt_sample_count(), DashboardStats::kMaxRttSamples);
    const auto rtts = s.rtt_samples_between(0, ~0ull);
    // Sample 0 was evicted, so the oldest left has timestamp 1 and a value of 1 microsecond.
    EXPECT_EQ(rtts.front(), (RttSample{1, 1}));
    EXPECT_EQ(rtts.back().ts, DashboardStats::kMaxRttSamples);
}

TEST(MetricsCounters, WindowsIncludeTheirStartAndExcludeTheirEnd) {
    DashboardStats s(0);
    for (std::uint64_t ts : {100, 105, 110}) s.push_bucket(Bucket{.ts = ts});
    EXPECT_EQ(s.buckets_since(105).size(), 2u);
    EXPECT_EQ(s.buckets_since(105).front().ts, 105u);
    EXPECT_TRUE(s.buckets_since(111).empty());
    // Insertion order is kept even when the wall clock went back.
    s.push_bucket(Bucket{.ts = 50});
    // The bucket stamped 50 comes last, after 110, so code reading the ring cannot assume sorted
    // timestamps.
    EXPECT_EQ(s.buckets_since(0).back().ts, 50u);

    for (std::uint64_t ts : {10, 20, 30}) s.push_rtt_sample(ts, std::chrono::milliseconds(1));
    // The window takes 10 and 20 but not 30, and the pushed 1 ms reads back as 1000 microseconds.
    const auto between = s.rtt_samples_between(10, 30);
    ASSERT_EQ(between.size(), 2u);
    EXPECT_EQ(between[0], (RttSample{10, 1000}));
    EXPECT_EQ(between[1].ts, 20u);
}

TEST(MetricsCounters, CountersWrapModulo64Bits) {
    DashboardStats s(0);
    // Starting at 2^64 - 1, adding 2 passes through 0 and ends at 1; the counter neither saturates
    // nor reports the overflow.
    DashboardStats::add(s.bytes_up, ~0ull);
    DashboardStats::add(s.bytes_up, 2);
    EXPECT_EQ(DashboardStats::load(s.bytes_up), 1u);
}

}  // namespace
}  // namespace nolt::metrics
