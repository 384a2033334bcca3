#pragma once
// Time-series charts of the dashboard page, drawn as inline SVG with a time axis in
// UTC+8 (labelled HKT on the page), three value grid lines and hover tooltips.
#include "common/time.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::dashboard {

struct ChartPoint {
    double t = 0;  // Unix seconds
    double value = 0;
};

struct ChartFill {
    std::string colour;
    double opacity = 0;
};

struct ChartSeries {
    std::vector<ChartPoint> points;
    std::string colour;
    std::string label;
    double width = 1.0;
    std::optional<ChartFill> fill;
};

using ValueFormatter = std::function<std::string(double)>;

struct TimeScale {
    double t0, t1, x0, x1;
    double x(double t) const;
};

struct ValueScale {
    double top, ymax, height, bottom;
    double y(double v) const;
};

std::string render_chart_svg(std::uint64_t since, std::uint64_t now, const std::vector<ChartSeries>& series,
                             const ValueFormatter& formatter, std::string_view unit_label);
std::string render_time_axis(const TimeScale& scale, double top, double baseline, double label_y, bool long_form);
std::vector<std::int64_t> time_ticks(const TimeScale& scale, std::int64_t max_ticks);
double nice_ceiling(double x);
// "%H:%M", or "%m-%d %H:%M" when long_form, at UTC+8; empty when not representable.
std::string format_axis_time(std::int64_t t, bool long_form);
std::string html_escape(std::string_view text);

// Calendar fields of a Unix second at a fixed offset east of UTC; nullopt when the
// date lies outside the years -32767..32767.
std::optional<CivilTime> local_civil_time(std::int64_t unix_secs, std::int64_t offset_secs);

inline constexpr std::int64_t kHktOffset = 28800;

// Fixed-point text with `decimals` digits after the point; an exact half goes to the
// even digit.
std::string fixed(double v, int decimals);

}  // namespace nolt::dashboard
