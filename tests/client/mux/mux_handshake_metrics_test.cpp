// A multiplexed tunnel's handshake against the real test server on 127.0.0.1 feeds the
// dashboard: a success adds its duration to the handshake-RTT chart's data, a refusal
// counts a failure and adds no duration.
#include "client/dashboard/page.hpp"
#include "client/metrics/counters.hpp"
#include "client/mux/mux_tunnel.hpp"

#include <gtest/gtest.h>

#include "support/mux_test_support.hpp"
#include "support/connect_target.hpp"

namespace nolt::client {
namespace {

using TestServer = nolt::testing::StreamTestServer;

struct Seen {
    std::uint64_t ok, failed;
    std::size_t samples;
};

Seen seen(const metrics::DashboardStats& s) { return {s.handshakes_ok.load(), s.handshakes_fail.load(), s.rtt_sample_count()}; }

Result<std::shared_ptr<MuxTunnel>> connect(Runtime& rt, TestServer& srv) {
    return rt.block_on(connect_mux_tunnel(
        nolt::testing::connect_target("127.0.0.1", srv.port(), "/api", TestServer::identity(), srv.bundle(),
                                      srv.identity_settings()),
        "/api/v1/mux", MuxTiming{}));
}

TEST(MuxHandshakeMetrics, TunnelHandshakeShowsInTheRttChart) {
    (void)nolt::testing::TestServerFiles::shared();
    metrics::install_dashboard_stats(metrics::DashboardStats::make());  // the process keeps the first
    const auto stats = metrics::dashboard_stats();
    Runtime rt{3, 1};
    TestServer srv;

    const Seen before = seen(*stats);
    const std::uint64_t started = metrics::unix_now();
    auto tunnel = connect(rt, srv);
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().message();
    const Seen after = seen(*stats);
    EXPECT_EQ(after.ok, before.ok + 1);
    EXPECT_EQ(after.failed, before.failed);
    EXPECT_EQ(after.samples, std::min(before.samples + 1, metrics::DashboardStats::kMaxRttSamples));

    // The chart's window ends before the current second; look from the next one.
    const std::uint64_t now = metrics::unix_now() + 1;
    const auto samples = stats->rtt_samples_between(started, now);
    ASSERT_FALSE(samples.empty());
    EXPECT_GT(samples.back().rtt_us, 0u);
    const auto [median, p95] = dashboard::rtt_series(*stats, now - 1800, now, 5);
    ASSERT_FALSE(median.empty());
    ASSERT_FALSE(p95.empty());
    EXPECT_GE(median.back().t, static_cast<double>(started / 5 * 5));
    EXPECT_GT(p95.back().value, 0.0);
    const std::string page = dashboard::render_dashboard_page(*stats, now);
    const auto rtt = page.find("<h2>Handshake RTT</h2>");
    ASSERT_NE(rtt, std::string::npos);
    EXPECT_NE(page.find("<title>median ", rtt), std::string::npos);
    (*tunnel)->shutdown();

    TestServer refusing({"--fault", "error-hello"});
    auto refused = connect(rt, refusing);
    ASSERT_FALSE(refused.ok());
    const Seen end = seen(*stats);
    EXPECT_EQ(end.ok, after.ok);
    EXPECT_EQ(end.failed, after.failed + 1);
    EXPECT_EQ(end.samples, after.samples);
}

}  // namespace
}  // namespace nolt::client
