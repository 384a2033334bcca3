#include "client/dashboard/charts.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace nolt::dashboard {

namespace {
constexpr double kWidth = 1360, kHeight = 130, kLeft = 68, kTop = 10, kBottom = 20, kRight = 8;
constexpr double kPlotRight = kWidth - kRight;     // 1352
constexpr double kBaseline = kHeight - kBottom;    // 110
}  // namespace

std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

double TimeScale::x(double t) const {
    // A window of zero length (a clock before 1970 pins both ends at 0) is drawn as
    // one second wide rather than dividing by zero.
    double span = t1 - t0;
    if (span == 0) span = 1;
    return x0 + (t - t0) / span * (x1 - x0);
}

double ValueScale::y(double v) const { return top + (1 - v / ymax) * (height - top - bottom); }

std::optional<CivilTime> local_civil_time(std::int64_t unix_secs, std::int64_t offset_secs) {
    if (offset_secs > 0 ? unix_secs > std::numeric_limits<std::int64_t>::max() - offset_secs
                        : unix_secs < std::numeric_limits<std::int64_t>::min() - offset_secs)
        return std::nullopt;
    const CivilTime c = civil_time(unix_secs + offset_secs);
    if (c.year < -32767 || c.year > 32767) return std::nullopt;
    return c;
}

std::string format_axis_time(std::int64_t t, bool long_form) {
    const auto c = local_civil_time(t, kHktOffset);
    if (!c) return {};
    if (long_form) return fmt::format("{:02}-{:02} {:02}:{:02}", c->month, c->day, c->hour, c->minute);
    return fmt::format("{:02}:{:02}", c->hour, c->minute);
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

double nice_ceiling(double x) {
    if (!(x > 0) || !std::isfinite(x)) return 1;
    const double m = std::pow(10.0, std::floor(std::log10(x)));
    for (double k : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (k * m >= x) return k * m;
    return 10 * m;
}

std::vector<std::int64_t> time_ticks(const TimeScale& scale, std::int64_t max_ticks) {
    const auto t0 = static_cast<std::int64_t>(scale.t0);
    const auto t1 = static_cast<std::int64_t>(scale.t1);
    const std::int64_t span = t1 - t0;
    std::int64_t step = 86400;
    for (std::int64_t s : {300, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400}) {
        if (span / s <= max_ticks) {
            step = s;
            break;
        }
    }
    // Local midnight (UTC+8) of the start day; floor division so times before the
    // epoch still land on a midnight.
    const std::int64_t shifted = t0 + kHktOffset;
    std::int64_t day = shifted / 86400;
    if (shifted % 86400 < 0) --day;
    std::vector<std::int64_t> ticks;
    for (std::int64_t t = day * 86400 - kHktOffset; t <= t1; t += step)
        if (t >= t0) ticks.push_back(t);
    return ticks;
}

std::string render_time_axis(const TimeScale& scale, double top, double baseline, double label_y, bool long_form) {
    std::string out;
    for (std::int64_t t : time_ticks(scale, 9)) {
        const std::string x = fixed(scale.x(static_cast<double>(t)), 1);
        out += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{0}" y2="{2}" stroke="#e3e6e0" stroke-width="1"/>)", x,
                           fixed(top, 1), fixed(baseline, 1));
        out += fmt::format(R"(<text x="{}" y="{}" text-anchor="middle" class="ax">{}</text>)", x, fixed(label_y, 1),
                           html_escape(format_axis_time(t, long_form)));
    }
    return out;
}

std::string render_chart_svg(std::uint64_t since, std::uint64_t now, const std::vector<ChartSeries>& series,
                             const ValueFormatter& formatter, std::string_view unit_label) {
    const TimeScale ts{static_cast<double>(since), static_cast<double>(now), kLeft, kPlotRight};
    const bool long_form = (now > since ? now - since : 0) > 72000;
    double m = 0;
    bool any_point = false;
    for (const auto& s : series) {
        for (const auto& p : s.points) {
            any_point = true;
            if (!std::isnan(p.value) && p.value > m) m = p.value;
        }
    }
    const ValueScale vs{kTop, nice_ceiling(1.15 * m), kHeight, kBottom};

    std::string out = fmt::format(R"(<svg viewBox="0 0 {:.0f} {:.0f}" class="chart" role="img">)", kWidth, kHeight);
    out += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" fill="#ffffff" stroke="#9aa4b2" stroke-width="1"/>)",
                       fixed(kLeft, 1), fixed(kTop, 1), fixed(kPlotRight - kLeft, 1), fixed(kBaseline - kTop, 1));
    out += render_time_axis(ts, kTop, kBaseline, kHeight - 6, long_form);
    for (double v : {0.0, vs.ymax / 2, vs.ymax}) {
        const double y = vs.y(v);
        out += fmt::format(R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="#e3e6e0" stroke-width="1"/>)",
                           fixed(kLeft, 1), fixed(y, 1), fixed(kPlotRight, 1), fixed(y, 1));
        out += fmt::format(R"(<text x="{}" y="{}" text-anchor="end" class="ax">{}</text>)", fixed(kLeft - 6, 1),
                           fixed(y + 3, 1), html_escape(formatter(v)));
    }
    if (!unit_label.empty())
        out += fmt::format(R"(<text x="{}" y="{}" class="ax">{}</text>)", fixed(kLeft + 4, 1), fixed(kTop + 9, 1),
                           html_escape(unit_label));
    if (!any_point)
        out += fmt::format(R"(<text x="{:.0f}" y="{:.0f}" text-anchor="middle" class="ax">no data in window yet</text>)",
                           (kLeft + kWidth) / 2, kHeight / 2);
    for (const auto& s : series) {
        if (s.points.empty()) continue;
        auto pair = [&](const ChartPoint& p) { return fixed(ts.x(p.t), 1) + "," + fixed(vs.y(p.value), 1); };
        std::string line;
        for (const auto& p : s.points) {
            if (!line.empty()) line += ' ';
            line += pair(p);
        }
        if (s.fill) {
            const std::string base = fixed(kBaseline, 1);
            const std::string poly = fixed(ts.x(s.points.front().t), 1) + "," + base + " " + line + " " +
                                     fixed(ts.x(s.points.back().t), 1) + "," + base;
            out += fmt::format(R"(<polygon points="{}" fill="{}" fill-opacity="{}" stroke="none"/>)", poly,
                               s.fill->colour, s.fill->opacity);
        }
        out += fmt::format(R"(<polyline points="{}" fill="none" stroke="{}" stroke-width="{}"/>)", line, s.colour,
                           fixed(s.width, 1));
        // A line through one point and an area under it have no extent: a lone sample
        // (one handshake, the first bucket) would leave the chart blank without a dot.
        if (s.points.size() == 1)
            out += fmt::format(R"(<circle cx="{}" cy="{}" r="{}" fill="{}"/>)", fixed(ts.x(s.points.front().t), 1),
                               fixed(vs.y(s.points.front().value), 1), fixed(s.width + 1.5, 1), s.colour);
        for (const auto& p : s.points) {
            const std::int64_t secs = p.t > 0 ? static_cast<std::int64_t>(p.t) : 0;
            out += fmt::format(R"(<circle cx="{}" cy="{}" r="4" fill="{}" fill-opacity="0"><title>{} {} — {}</title></circle>)",
                               fixed(ts.x(p.t), 1), fixed(vs.y(p.value), 1), s.colour, html_escape(s.label),
                               html_escape(format_axis_time(secs, long_form)), html_escape(formatter(p.value)));
        }
    }
    out += "</svg>";
    return out;
}

}  // namespace nolt::dashboard
