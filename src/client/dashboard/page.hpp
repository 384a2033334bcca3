#pragma once
// The dashboard page: summary cards and four chart sections, rebuilt from the
// counters and histories on every request.
#include "client/dashboard/charts.hpp"
#include "client/metrics/counters.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nolt::dashboard {

std::string render_dashboard_page(const metrics::DashboardStats& stats, std::uint64_t now);
std::string render_summary_cards(const metrics::DashboardStats& stats, std::uint64_t now);

// Merges buckets into slots of `width` seconds: deltas summed, the newest level and ts kept.
std::vector<metrics::Bucket> aggregate_buckets(const std::vector<metrics::Bucket>& buckets, std::uint64_t width);
// One point per bucket at ts − width/2 with field × multiplier ÷ width.
std::vector<ChartPoint> bucket_points(const std::vector<metrics::Bucket>& buckets, std::uint64_t width,
                                      std::uint64_t metrics::Bucket::*field, double multiplier);

struct SeriesSet {
    std::vector<ChartSeries> series;
    ValueFormatter formatter;
    std::string unit;
};
SeriesSet throughput_series(const std::vector<metrics::Bucket>& buckets, std::uint64_t width);
SeriesSet connection_series(const std::vector<metrics::Bucket>& buckets, std::uint64_t width);
SeriesSet dns_series(const std::vector<metrics::Bucket>& buckets, std::uint64_t width);
std::string throughput_table(const std::vector<metrics::Bucket>& buckets, std::uint64_t width);

std::optional<double> percentile(std::vector<double> values, double p);
// (median points, p95 points), one per slot of `width` seconds that holds samples.
std::pair<std::vector<ChartPoint>, std::vector<ChartPoint>> rtt_series(const metrics::DashboardStats& stats,
                                                                       std::uint64_t since, std::uint64_t now,
                                                                       std::uint64_t width);

struct SeriesStats {
    double cur = 0, avg = 0, max = 0;
};
SeriesStats series_stats(const std::vector<ChartPoint>& points);
std::string render_mrtg_table(const std::vector<ChartPoint>& in, const std::vector<ChartPoint>& out);

std::string format_uptime(std::uint64_t secs);
std::string format_bytes_iec(std::uint64_t n);
std::string format_bits_per_sec(double v);
std::string format_chart_value(double v);
std::string format_seconds(double v);
// "%Y-%m-%d %H:%M:%S HKT" at UTC+8; empty when not representable.
std::string format_generated_time(std::uint64_t now);

}  // namespace nolt::dashboard
