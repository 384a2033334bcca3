#include "client/metrics/registry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace nolt::metrics {
namespace {

using namespace std::chrono_literals;

TEST(MetricsRegistry, PercentileReportsTheBoundWhereTheRunningCountReachesTheTarget) {
    struct Case {
        std::vector<std::uint64_t> samples;
        double p;
        std::uint64_t want;
    };
    const Case cases[] = {
        {{}, 50, 0},                        // empty
        {{400}, 50, 10},                    // target 0 is met by the first (empty) bucket
        {{400}, 99, 10},
        {{500, 500, 500}, 50, 500},         // target 1
        {{500, 500, 500}, 99, 500},         // target 2
        {{5, 60, 60, 3000}, 50, 100},       // 10:1, 50:0, 100:2 → reaches 2 at bound 100
        {{5, 60, 60, 3000}, 100, 5000},
        {{99'000'000}, 100, 10'000'000},    // above every bound: the last bucket
    };
    for (const auto& c : cases) {
        LatencyHistogram h;
        for (auto s : c.samples) h.record(s);
        EXPECT_EQ(h.percentile(c.p), c.want) << c.samples.size() << " samples, p" << c.p;
    }
    EXPECT_EQ(LatencyHistogram(std::vector<std::uint64_t>{}).percentile(50), 0u);
}

TEST(MetricsRegistry, RatiosAreZeroWithoutADivisor) {
    Metrics m;
    EXPECT_EQ(m.crypto.avg_encrypt_time_us(), 0.0);
    EXPECT_EQ(m.crypto.avg_decrypt_time_us(), 0.0);
    EXPECT_EQ(m.dns.cache_hit_rate(), 0.0);
    m.crypto.decrypt_count.add(10);
    m.crypto.decrypt_time_total_us.add(129);
    m.dns.lookups.add(4);
    m.dns.cache_hits.add(3);
    EXPECT_DOUBLE_EQ(m.crypto.avg_decrypt_time_us(), 12.9);
    EXPECT_DOUBLE_EQ(m.dns.cache_hit_rate(), 0.75);
    // 12.9 µs on average is reported as 12 in the integer field.
    EXPECT_EQ(snapshot_metrics(m).decrypt_latency_avg, 12u);
}

TEST(MetricsRegistry, RatesMeasureSinceThePreviousComputation) {
    ThroughputMetrics t;
    const auto t0 = t.last_update.get();
    t.bytes_sent.add(1000);
    t.messages_received.add(10);
    auto r = t.calculate_rates(t0 + 2s);
    EXPECT_DOUBLE_EQ(r.bytes_sent_per_sec, 500.0);
    EXPECT_DOUBLE_EQ(r.messages_received_per_sec, 5.0);
    EXPECT_EQ(r.bytes_received_per_sec, 0.0);
    // Same instant again: elapsed 0 gives 0.0 and still moves the last values.
    t.bytes_sent.add(50);
    r = t.calculate_rates(t0 + 2s);
    EXPECT_EQ(r.bytes_sent_per_sec, 0.0);
    EXPECT_EQ(t.last_bytes_sent.load(), 1050u);
    // A clock reading earlier than the last update counts as no time elapsed.
    EXPECT_EQ(t.calculate_rates(t0).bytes_sent_per_sec, 0.0);
}

TEST(MetricsRegistry, SaturatingConversion) {
    EXPECT_EQ(saturating_u64(-1.0), 0u);
    EXPECT_EQ(saturating_u64(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(saturating_u64(1e30), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_u64(7.99), 7u);
}

int FreshRegistryBody() {
    if (global_metrics()) return 1;
    auto mine = init_metrics();
    auto other = init_metrics();
    if (global_metrics() != mine || other == mine) return 2;
    MetricsSnapshot a = snapshot_metrics(*global_metrics());
    MetricsSnapshot b = snapshot_metrics(*global_metrics());
    // Nothing records into the registry: every field but the time stamp stays at its start.
    MetricsSnapshot zero;
    if (a.connection_health != ConnectionHealth::Disconnected) return 3;
    zero.timestamp = a.timestamp;
    if (a != zero) return 4;
    zero.timestamp = b.timestamp;
    if (b != zero) return 5;
    return 0;
}

TEST(MetricsRegistryDeathTest, TheFirstRegistryStaysGlobalAndSnapshotsOnlyMoveTheirTime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(FreshRegistryBody()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nolt::metrics
