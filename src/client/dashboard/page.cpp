#include "client/dashboard/page.hpp"

#include "client/metrics/counters_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace nolt::dashboard {

using metrics::Bucket;
using metrics::DashboardStats;

namespace {

constexpr const char* kStyle =
    "*{box-sizing:border-box}"
    "body{font-family:\"Helvetica Neue\",Helvetica,Arial,sans-serif;color:#0B1A33;background:#FAFAF7;margin:0;"
    "padding:24px 20px}"
    ".wrap{max-width:1420px;margin:0 auto}"
    "h1{font-size:19px;margin:0;font-weight:600;letter-spacing:-0.01em;color:#FAFAF7}"
    "h2{font-size:11.5px;margin:0 0 10px;color:#0B1A33;text-transform:uppercase;letter-spacing:.07em;"
    "font-weight:700;padding-left:9px;border-left:3px solid #1B4DF5}"
    "h3{font-size:12px;margin:10px 0 4px;font-family:ui-monospace,Menlo,Consolas,monospace;font-weight:600}"
    ".hdr{background:#0B1A33;border-radius:8px;padding:14px 22px;margin-bottom:16px;display:flex;"
    "align-items:center;justify-content:space-between;gap:24px}"
    ".hdr .brand{display:flex;align-items:center;gap:18px}"
    ".hdr .logo{height:40px;width:auto;display:block}"
    ".hdr .rule{width:1px;height:34px;background:#5E86FF;opacity:.35}"
    ".hdr .meta{text-align:right;color:#5E86FF;font-size:11px;line-height:1.6;"
    "font-family:ui-monospace,Menlo,Consolas,monospace}"
    ".hdr .meta b{color:#FAFAF7;font-weight:500}"
    "section{background:#fff;border:1px solid #E6E7E2;border-radius:8px;padding:14px 18px;margin-bottom:16px;"
    "box-shadow:0 1px 2px rgba(11, 26, 51, 0.04)}"
    "section.summary{display:flex;flex-wrap:wrap;gap:10px 24px}"
    ".card{min-width:120px}"
    ".card-value{font-size:18px;font-weight:600;font-family:ui-monospace,Menlo,Consolas,monospace;"
    "font-variant-numeric:tabular-nums}"
    ".card-label{font-size:10px;color:#5B6B85;text-transform:uppercase;letter-spacing:.05em}"
    ".chart{width:100%;height:auto;display:block}"
    ".ax{font-size:9px;fill:#5B6B85;font-family:ui-monospace,Menlo,Consolas,monospace}"
    "table.mrtg{border-collapse:collapse;margin:6px 0 4px;font-size:11px;"
    "font-family:ui-monospace,Menlo,Consolas,monospace}"
    "table.mrtg th,table.mrtg td{border:1px solid #E6E7E2;padding:2px 14px;text-align:right}"
    "table.mrtg th{background:#EAF0FF;font-size:9px;text-transform:uppercase;letter-spacing:.05em}"
    "table.mrtg td.in{color:#006600;font-weight:600;text-align:left}"
    "table.mrtg td.out{color:#1B4DF5;font-weight:600;text-align:left}"
    ".note{font-size:11px;color:#5B6B85;margin:0 0 6px}"
    "footer{color:#5B6B85;font-size:10px;margin-top:10px;text-align:center;"
    "font-family:ui-monospace,Menlo,Consolas,monospace}";

constexpr const char* kLogo =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 196 56\" class=\"logo\" role=\"img\" "
    "aria-label=\"Nolt\"><g transform=\"translate(2,4)\">"
    "<rect x=\"6\" y=\"6\" width=\"25\" height=\"25\" rx=\"8\" fill=\"none\" stroke=\"#5E86FF\" stroke-width=\"3\"/>"
    "<rect x=\"17\" y=\"17\" width=\"25\" height=\"25\" rx=\"8\" fill=\"#ffffff\"/>"
    "<path d=\"M23.5 29.5 H35 M30 24.5 L35 29.5 L30 34.5\" fill=\"none\" stroke=\"#1B4DF5\" stroke-width=\"3\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></g>"
    "<text x=\"64\" y=\"39\" font-family=\"Helvetica Neue, Helvetica, Arial, sans-serif\" font-weight=\"500\" "
    "font-size=\"40\" letter-spacing=\"-0.8\" fill=\"#FAFAF7\">Nolt</text></svg>";

struct Window {
    std::uint64_t length;
    std::uint64_t width;
    const char* label;
};
constexpr Window kBucketWindows[] = {{1800, 5, "last 30 minutes (5 s buckets)"},
                                     {86400, 300, "last 24 hours (5 min buckets)"}};
constexpr Window kRttWindows[] = {{1800, 5, "last 30 minutes (5 s slots)"}, {86400, 300, "last 24 hours (5 min slots)"}};

constexpr const char* kGreenLine = "#006600";
constexpr const char* kGreenFill = "#00a000";
constexpr const char* kBlue = "#1B4DF5";
constexpr const char* kAmber = "#F2A413";

// A point sits in the middle of its bucket; signed so a bucket at ts 0 stays finite.
double point_time(const Bucket& b, std::uint64_t width) {
    return static_cast<double>(static_cast<std::int64_t>(b.ts) - static_cast<std::int64_t>(width / 2));
}

std::uint64_t window_start(std::uint64_t now, std::uint64_t length) { return now >= length ? now - length : 0; }

ChartSeries area(std::vector<ChartPoint> pts, const char* label) {
    return ChartSeries{std::move(pts), kGreenLine, label, 1.0, ChartFill{kGreenFill, 0.55}};
}
ChartSeries line(std::vector<ChartPoint> pts, const char* colour, const char* label) {
    return ChartSeries{std::move(pts), colour, label, 1.5, std::nullopt};
}

using SeriesBuilder = SeriesSet (*)(const std::vector<Bucket>&, std::uint64_t);
using ExtraBuilder = std::string (*)(const std::vector<Bucket>&, std::uint64_t);

std::string render_chart_section(const DashboardStats& stats, std::uint64_t now, SeriesBuilder build,
                                 ExtraBuilder extra) {
    std::string out;
    for (const auto& w : kBucketWindows) {
        const std::uint64_t since = window_start(now, w.length);
        auto buckets = stats.buckets_since(since);
        if (w.width != 5) buckets = aggregate_buckets(buckets, w.width);
        const SeriesSet set = build(buckets, w.width);
        out += "<h3>" + html_escape(w.label) + "</h3>";
        out += render_chart_svg(since, now, set.series, set.formatter, set.unit);
        if (extra) out += extra(buckets, w.width);
    }
    return out;
}

std::string render_rtt_section(const DashboardStats& stats, std::uint64_t now) {
    std::string out;
    for (const auto& w : kRttWindows) {
        const std::uint64_t since = window_start(now, w.length);
        auto [median, p95] = rtt_series(stats, since, now, w.width);
        out += "<h3>" + html_escape(w.label) + "</h3>";
        std::vector<ChartSeries> series{area(std::move(p95), "p95"), line(std::move(median), kBlue, "median")};
        out += render_chart_svg(since, now, series, format_seconds, "seconds");
    }
    return out;
}

}  // namespace

std::vector<Bucket> aggregate_buckets(const std::vector<Bucket>& buckets, std::uint64_t width) {
    std::vector<Bucket> out;
    for (const auto& b : buckets) {
        if (!out.empty() && out.back().ts / width == b.ts / width) {
            Bucket& m = out.back();
            for (const auto& d : metrics::kBucketDeltas) m.*d.to += b.*d.to;
            m.conns_active = b.conns_active;
            m.ts = b.ts;
        } else {
            out.push_back(b);
        }
    }
    return out;
}

std::vector<ChartPoint> bucket_points(const std::vector<Bucket>& buckets, std::uint64_t width,
                                      std::uint64_t Bucket::*field, double multiplier) {
    std::vector<ChartPoint> pts;
    pts.reserve(buckets.size());
    for (const auto& b : buckets) {
        pts.push_back({point_time(b, width), static_cast<double>(b.*field) * multiplier / static_cast<double>(width)});
    }
    return pts;
}

SeriesSet throughput_series(const std::vector<Bucket>& buckets, std::uint64_t width) {
    return SeriesSet{{area(bucket_points(buckets, width, &Bucket::bytes_down, 8), "in"),
                      line(bucket_points(buckets, width, &Bucket::bytes_up, 8), kBlue, "out")},
                     format_bits_per_sec,
                     "bits/s"};
}

SeriesSet connection_series(const std::vector<Bucket>& buckets, std::uint64_t width) {
    std::vector<ChartPoint> pts;
    pts.reserve(buckets.size());
    for (const auto& b : buckets)
        pts.push_back({point_time(b, width), static_cast<double>(std::max<std::int64_t>(b.conns_active, 0))});
    return SeriesSet{{line(std::move(pts), kBlue, "active")}, format_chart_value, "connections"};
}

SeriesSet dns_series(const std::vector<Bucket>& buckets, std::uint64_t width) {
    return SeriesSet{{area(bucket_points(buckets, width, &Bucket::dns_tunnel, 60), "tunneled"),
                      line(bucket_points(buckets, width, &Bucket::dns_bypass, 60), kBlue, "bypassed"),
                      line(bucket_points(buckets, width, &Bucket::dns_block, 60), kAmber, "blocked")},
                     format_chart_value,
                     "queries/min"};
}

SeriesStats series_stats(const std::vector<ChartPoint>& points) {
    SeriesStats s;
    if (points.empty()) return s;
    s.cur = points.back().value;
    double sum = 0;
    for (const auto& p : points) {
        sum += p.value;
        s.max = std::max(s.max, p.value);
    }
    s.avg = sum / static_cast<double>(points.size());
    return s;
}

std::string render_mrtg_table(const std::vector<ChartPoint>& in, const std::vector<ChartPoint>& out) {
    const SeriesStats i = series_stats(in), o = series_stats(out);
    return fmt::format(
        "<table class=\"mrtg\"><thead><tr><th></th><th>Cur</th><th>Avg</th><th>Max</th></tr></thead><tbody>"
        "<tr><td class=\"in\">In</td><td>{}</td><td>{}</td><td>{}</td></tr>"
        "<tr><td class=\"out\">Out</td><td>{}</td><td>{}</td><td>{}</td></tr></tbody></table>",
        format_bits_per_sec(i.cur), format_bits_per_sec(i.avg), format_bits_per_sec(i.max), format_bits_per_sec(o.cur),
        format_bits_per_sec(o.avg), format_bits_per_sec(o.max));
}

std::string throughput_table(const std::vector<Bucket>& buckets, std::uint64_t width) {
    return render_mrtg_table(bucket_points(buckets, width, &Bucket::bytes_down, 8),
                             bucket_points(buckets, width, &Bucket::bytes_up, 8));
}

std::optional<double> percentile(std::vector<double> values, double p) {
    if (values.empty()) return std::nullopt;
    // NaN compares false both ways, so it counts as equal to anything and the sort
    // stays well-defined with a total order on the rest.
    std::stable_sort(values.begin(), values.end(), [](double a, double b) {
        if (std::isnan(a) || std::isnan(b)) return false;
        return a < b;
    });
    const double r = static_cast<double>(values.size() - 1) * p / 100.0;
    const auto lo = static_cast<std::size_t>(std::floor(r));
    const std::size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (values[hi] - values[lo]) * (r - static_cast<double>(lo));
}

std::pair<std::vector<ChartPoint>, std::vector<ChartPoint>> rtt_series(const DashboardStats& stats,
                                                                       std::uint64_t since, std::uint64_t now,
                                                                       std::uint64_t width) {
    std::map<std::uint64_t, std::vector<double>> slots;
    for (const auto& s : stats.rtt_samples_between(since, now))
        slots[s.ts / width].push_back(static_cast<double>(s.rtt_us) / 1'000'000.0);
    std::vector<ChartPoint> median, p95;
    for (auto& [slot, values] : slots) {
        const double t = static_cast<double>(slot * width + width / 2);
        median.push_back({t, *percentile(values, 50)});
        p95.push_back({t, *percentile(values, 95)});
    }
    return {std::move(median), std::move(p95)};
}

std::string format_uptime(std::uint64_t s) {
    const std::uint64_t d = s / 86400, h = (s % 86400) / 3600, m = (s % 3600) / 60, sec = s % 60;
    if (d > 0) return fmt::format("{}d {:02}:{:02}:{:02}", d, h, m, sec);
    return fmt::format("{:02}:{:02}:{:02}", h, m, sec);
}

std::string format_bytes_iec(std::uint64_t n) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double x = static_cast<double>(n);
    int i = 0;
    while (x >= 1024 && i < 4) {
        x /= 1024;
        ++i;
    }
    return fixed(x, 2) + " " + kUnits[i];
}

std::string format_bits_per_sec(double v) {
    if (v >= 1'000'000) return fixed(v / 1'000'000, 2) + " Mbps";
    if (v >= 1000) return fixed(v / 1000, 1) + " Kbps";
    return fixed(v, 0) + " bps";
}

std::string format_chart_value(double v) { return fixed(v, v >= 100 ? 0 : 1); }

std::string format_seconds(double v) { return fixed(v, 3) + " s"; }

std::string format_generated_time(std::uint64_t now) {
    if (now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    const auto c = local_civil_time(static_cast<std::int64_t>(now), kHktOffset);
    if (!c) return {};
    return format_date_time(*c, ' ') + " HKT";
}

std::string render_summary_cards(const DashboardStats& stats, std::uint64_t now) {
    const std::uint64_t started = DashboardStats::load(stats.started_at);
    const std::uint64_t accepted = DashboardStats::load(stats.conns_accepted);
    const std::uint64_t completed = DashboardStats::load(stats.conns_completed);
    const std::pair<std::string, std::string> cards[] = {
        {format_uptime(now >= started ? now - started : 0), "uptime"},
        {format_bytes_iec(DashboardStats::load(stats.bytes_down)), "down"},
        {format_bytes_iec(DashboardStats::load(stats.bytes_up)), "up"},
        {fmt::format("{} active / {} total", static_cast<std::int64_t>(accepted - completed), accepted), "connections"},
        {std::to_string(DashboardStats::load(stats.reconnects)), "reconnects"},
        {std::to_string(DashboardStats::load(stats.handshakes_fail)), "handshake failures"},
    };
    std::string out = "<section class=\"summary\">";
    for (const auto& [value, label] : cards)
        out += "<div class=\"card\"><div class=\"card-value\">" + html_escape(value) +
               "</div><div class=\"card-label\">" + html_escape(label) + "</div></div>";
    out += "</section>";
    return out;
}

std::string render_dashboard_page(const DashboardStats& stats, std::uint64_t now) {
    std::string out;
    out.reserve(64 * 1024);
    out += "<!doctype html><html><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<meta http-equiv=\"refresh\" content=\"30\"><title>Nolt client</title><style>";
    out += kStyle;
    out += "</style></head><body><div class=\"wrap\"><div class=\"hdr\"><div class=\"brand\">";
    out += kLogo;
    out += "<div class=\"rule\"></div><h1>Nolt client</h1></div><div class=\"meta\">generated <b>";
    out += html_escape(format_generated_time(now));
    out += "</b><br>axes in HKT (UTC+8) &middot; auto-reloads every 30 s</div></div>";
    out += render_summary_cards(stats, now);
    out += "<section><h2>Throughput</h2><p class=\"note\">Green area: inbound bits/s; blue line: outbound bits/s.</p>";
    out += render_chart_section(stats, now, throughput_series, throughput_table);
    out += "</section><section><h2>Active connections</h2>";
    out += render_chart_section(stats, now, connection_series, nullptr);
    out += "</section><section><h2>DNS</h2><p class=\"note\">Green area: tunneled queries/min; blue line: bypassed; "
           "amber line: blocked.</p>";
    out += render_chart_section(stats, now, dns_series, nullptr);
    out += "</section><section><h2>Handshake RTT</h2><p class=\"note\">Green area: p95; blue line: median.</p>";
    out += render_rtt_section(stats, now);
    out += "</section><footer>nolt client dashboard &middot; served by the embedded listener (allowlisted networks "
           "only)</footer></div></body></html>";
    return out;
}

}  // namespace nolt::dashboard
