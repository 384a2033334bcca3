#include "client/dashboard/page.hpp"

#include <gtest/gtest.h>

namespace nolt::dashboard {
namespace {

using metrics::Bucket;
using metrics::DashboardStats;

std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

TEST(DashboardPage, Formatters) {
    const std::pair<std::string, std::string> cases[] = {
        {format_uptime(86399), "23:59:59"},
        {format_uptime(86400), "1d 00:00:00"},
        {format_uptime(3 * 86400 + 3661), "3d 01:01:01"},
        {format_bytes_iec(1023), "1023.00 B"},
        {format_bytes_iec(1024), "1.00 KiB"},
        {format_bytes_iec(1536), "1.50 KiB"},
        {format_bytes_iec(1ull << 50), "1024.00 TiB"},
        {format_bits_per_sec(999), "999 bps"},
        {format_bits_per_sec(1000), "1.0 Kbps"},
        {format_bits_per_sec(999'999), "1000.0 Kbps"},
        {format_bits_per_sec(1'000'000), "1.00 Mbps"},
        {format_chart_value(99.95), "100.0"},
        {format_chart_value(100), "100"},
        {format_chart_value(0.25), "0.2"},  // an exact half goes to the even digit
        {format_seconds(0.0125), "0.013 s"},
        {format_generated_time(1714564800), "2024-05-01 20:00:00 HKT"},
        {format_generated_time(~0ull), ""},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(DashboardPage, PercentileInterpolatesBetweenRanks) {
    EXPECT_FALSE(percentile({}, 50));
    EXPECT_DOUBLE_EQ(*percentile({0.7}, 95), 0.7);
    EXPECT_DOUBLE_EQ(*percentile({3.0, 1.0}, 50), 2.0);
    EXPECT_DOUBLE_EQ(*percentile({1.0, 3.0}, 95), 1.0 + 2.0 * 0.95);
    EXPECT_DOUBLE_EQ(*percentile({5, 1, 4, 2, 3}, 50), 3.0);
}

TEST(DashboardPage, FiveMinuteSlotsSumDeltasAndKeepTheNewestLevel) {
    const std::vector<Bucket> in{{.ts = 600, .bytes_up = 1, .conns_active = 4},
                                 {.ts = 605, .bytes_up = 2, .conns_active = 6, .reconnects = 1},
                                 {.ts = 895, .bytes_up = 4, .conns_active = 2},
                                 {.ts = 900, .bytes_up = 8, .conns_active = 9}};
    const auto out = aggregate_buckets(in, 300);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Bucket{.ts = 895, .bytes_up = 7, .conns_active = 2, .reconnects = 1}));
    EXPECT_EQ(out[1], in[3]);
    // A still-filling slot is drawn 150 s before its newest ts.
    const auto pts = bucket_points(out, 300, &Bucket::bytes_up, 8);
    EXPECT_DOUBLE_EQ(pts[0].t, 745);
    EXPECT_DOUBLE_EQ(pts[0].value, 7 * 8 / 300.0);
}

TEST(DashboardPage, RttSlotsGiveMedianAndP95) {
    DashboardStats s(0);
    s.push_rtt_sample(1001, std::chrono::milliseconds(100));
    s.push_rtt_sample(1003, std::chrono::milliseconds(300));
    s.push_rtt_sample(1007, std::chrono::milliseconds(50));
    s.push_rtt_sample(2000, std::chrono::milliseconds(1));  // stamped "now": left out
    const auto [median, p95] = rtt_series(s, 1000, 2000, 5);
    ASSERT_EQ(median.size(), 2u);
    EXPECT_DOUBLE_EQ(median[0].t, 1002);
    EXPECT_DOUBLE_EQ(median[0].value, 0.2);
    EXPECT_DOUBLE_EQ(p95[0].value, 0.1 + 0.2 * 0.95);
    EXPECT_DOUBLE_EQ(median[1].value, 0.05);
}

TEST(DashboardPage, EmptyStatsRenderEveryCardChartAndTable) {
    DashboardStats s(1714564800);
    const std::string page = render_dashboard_page(s, 1714564800 + 90061);
    EXPECT_TRUE(page.starts_with("<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                                 "content=\"width=device-width, initial-scale=1\"><meta http-equiv=\"refresh\" "
                                 "content=\"30\"><title>Nolt client</title><style>*{box-sizing:border-box}"));
    EXPECT_TRUE(page.ends_with("</footer></div></body></html>"));
    EXPECT_EQ(page.find('\n'), std::string::npos);
    EXPECT_NE(page.find("generated <b>2024-05-02 21:01:01 HKT</b><br>"), std::string::npos);
    EXPECT_EQ(count(page, "no data in window yet"), 8u);
    EXPECT_EQ(count(page, "<td>0 bps</td>"), 12u);
    EXPECT_EQ(count(page, "<svg viewBox=\"0 0 1360 130\""), 8u);
    for (const char* card : {"<div class=\"card-value\">1d 01:01:01</div><div class=\"card-label\">uptime</div>",
                             "<div class=\"card-value\">0.00 B</div><div class=\"card-label\">down</div>",
                             "<div class=\"card-value\">0 active / 0 total</div>",
                             "<div class=\"card-value\">0</div><div class=\"card-label\">reconnects</div>",
                             "<div class=\"card-value\">0</div><div class=\"card-label\">handshake failures</div>"})
        EXPECT_NE(page.find(card), std::string::npos) << card;
    for (const char* h : {"<h2>Throughput</h2>", "<h2>Active connections</h2>", "<h2>DNS</h2>",
                          "<h2>Handshake RTT</h2>", "<h3>last 24 hours (5 min slots)</h3>"})
        EXPECT_NE(page.find(h), std::string::npos) << h;
}

TEST(DashboardPage, MoreCompletedThanAcceptedShowsANegativeCardAndAZeroPoint) {
    DashboardStats s(0);
    DashboardStats::add(s.conns_accepted, 1);
    DashboardStats::add(s.conns_completed, 2);
    s.push_bucket(Bucket{.ts = 5000, .conns_active = -1});
    EXPECT_NE(render_summary_cards(s, 5002).find("-1 active / 1 total"), std::string::npos);
    const auto set = connection_series(s.buckets_since(0), 5);
    ASSERT_EQ(set.series.size(), 1u);
    EXPECT_EQ(set.series[0].points[0].value, 0.0);
}

}  // namespace
}  // namespace nolt::dashboard
