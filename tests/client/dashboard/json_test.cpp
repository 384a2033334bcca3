#include "client/dashboard/sampler.hpp"
#include "client/dashboard/stats_json.hpp"

#include <gtest/gtest.h>

namespace nolt::dashboard {
namespace {

using metrics::Bucket;
using metrics::DashboardStats;

TEST(DashboardJson, SmallStateIsWrittenByteForByte) {
    DashboardStats s(1000);
    DashboardStats::add(s.bytes_up, 1);
    DashboardStats::add(s.bytes_down, 2);
    DashboardStats::add(s.conns_accepted, 3);
    DashboardStats::add(s.conns_completed, 4);
    DashboardStats::add(s.conns_tunneled, 5);
    DashboardStats::add(s.conns_bypassed, 6);
    DashboardStats::add(s.conns_blocked, 7);
    DashboardStats::add(s.dns_tunnel, 8);
    DashboardStats::add(s.dns_bypass, 9);
    DashboardStats::add(s.dns_block, 10);
    DashboardStats::add(s.dns_cache_hits, 11);
    DashboardStats::add(s.dns_time_us_total, 99999);  // never shown
    DashboardStats::add(s.handshakes_ok, 12);
    DashboardStats::add(s.handshakes_fail, 13);
    DashboardStats::add(s.reconnects, 18446744073709551615ull);
    s.push_bucket(Bucket{.ts = 1195, .bytes_up = 1});  // one second before the window
    s.push_bucket(Bucket{1200, 1, 2, 3, -1, 4, 5, 6, 7, 8, 9});  // exactly at the cutoff
    EXPECT_EQ(render_stats_json(s, 3000),
              "{\"bucket_secs\":5,\"buckets\":[{\"bytes_down\":2,\"bytes_up\":1,\"conns_accepted\":3,"
              "\"conns_active\":-1,\"dns_block\":6,\"dns_bypass\":5,\"dns_tunnel\":4,\"handshakes_fail\":8,"
              "\"handshakes_ok\":7,\"reconnects\":9,\"ts\":1200}],\"counters\":{\"bytes_down\":2,\"bytes_up\":1,"
              "\"conns_accepted\":3,\"conns_blocked\":7,\"conns_bypassed\":6,\"conns_completed\":4,"
              "\"conns_tunneled\":5,\"dns_block\":10,\"dns_bypass\":9,\"dns_cache_hits\":11,\"dns_tunnel\":8,"
              "\"handshakes_fail\":13,\"handshakes_ok\":12,\"reconnects\":18446744073709551615},"
              "\"uptime_secs\":2000}");
}

TEST(DashboardJson, EmptyHistoryAndAClockBehindTheStart) {
    DashboardStats s(5000);
    const std::string doc = render_stats_json(s, 100);
    EXPECT_TRUE(doc.starts_with("{\"bucket_secs\":5,\"buckets\":[],\"counters\":{\"bytes_down\":0,")) << doc;
    EXPECT_TRUE(doc.ends_with("\"uptime_secs\":0}")) << doc;
}

TEST(DashboardSampler, BucketsAreSaturatingDeltasAndALevelOfOpenConnections) {
    DashboardStats s(0);
    DashboardStats::add(s.bytes_up, 100);
    DashboardStats::add(s.conns_accepted, 5);
    DashboardStats::add(s.conns_completed, 2);
    DashboardStats::add(s.dns_block, 1);
    auto [first, snap1] = make_bucket(s, {}, 1003);
    EXPECT_EQ(first, (Bucket{.ts = 1000, .bytes_up = 100, .conns_accepted = 5, .conns_active = 3, .dns_block = 1}));

    DashboardStats::add(s.bytes_up, 20);
    DashboardStats::add(s.conns_completed, 4);  // read ahead of the accepts
    auto [second, snap2] = make_bucket(s, snap1, 1005);
    EXPECT_EQ(second, (Bucket{.ts = 1005, .bytes_up = 20, .conns_active = -1}));

    // A counter seen lower than before (it wrapped) gives 0, not a huge delta.
    metrics::CounterSnapshot ahead = snap2;
    ahead.bytes_up += 1000;
    EXPECT_EQ(make_bucket(s, ahead, 1010).first.bytes_up, 0u);
}

TEST(DashboardSampler, RunsOnItsPeriodAndStopsAtTheShutdownSignal) {
    asio::io_context io;
    auto stats = DashboardStats::make(0);
    Watch<bool> shutdown(false);
    std::uint64_t fake_now = 1003;
    SamplerOptions opts{std::chrono::milliseconds(20), [&] { return fake_now++; }};
    bool ended = false;
    asio::co_spawn(io, dashboard_sampler_with_shutdown(stats, shutdown.subscribe(), opts),
                   [&](std::exception_ptr) { ended = true; });
    DashboardStats::add(stats->bytes_down, 42);
    // Bounded waits, not fixed ones: a loaded machine may run the timer late.
    auto run_until = [&io](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
        return done();
    };
    ASSERT_TRUE(run_until([&] { return stats->bucket_count() >= 2; })) << "the sampler never made two buckets";
    const auto before = stats->bucket_count();
    const auto buckets = stats->buckets_since(0);
    EXPECT_EQ(buckets.front().bytes_down, 42u);  // the first bucket carries everything since creation
    EXPECT_EQ(buckets.front().ts, 1000u);
    shutdown.set(true);
    EXPECT_TRUE(run_until([&] { return ended; })) << "the sampler did not end at the shutdown signal";
    EXPECT_LE(stats->bucket_count(), before + 1);
}

}  // namespace
}  // namespace nolt::dashboard
