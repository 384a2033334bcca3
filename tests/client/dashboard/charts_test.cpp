#include "client/dashboard/charts.hpp"
#include "client/dashboard/page.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nolt::dashboard {
namespace {

TEST(DashboardCharts, NiceCeilingPicksTheNextStep) {
    const std::pair<double, double> cases[] = {{1.15 * 1, 2},   {1.15 * 8.7, 20}, {1.15 * 4, 5},  {0, 1},
                                               {-3, 1},         {1, 1},           {2.4, 2.5},     {0.03, 0.05},
                                               {std::numeric_limits<double>::infinity(), 1},
                                               {std::numeric_limits<double>::quiet_NaN(), 1}};
    for (const auto& [x, want] : cases) EXPECT_DOUBLE_EQ(nice_ceiling(x), want) << x;
}

TEST(DashboardCharts, TicksFallOnLocalBoundaries) {
    // 2024-05-01 00:00 HKT is 1714492800; a 5-minute boundary there.
    const std::int64_t midnight = 1714492800;
    struct Case {
        std::int64_t t0, t1;
        std::size_t count;
        std::int64_t first, step;
    };
    const Case cases[] = {
        {midnight, midnight + 1800, 7, midnight, 300},
        {midnight + 1, midnight + 1801, 6, midnight + 300, 300},
        {midnight + 100, midnight + 100 + 86400, 8, midnight + 10800, 10800},
        {midnight, midnight + 86400, 9, midnight, 10800},
    };
    for (const auto& c : cases) {
        const auto ticks = time_ticks(TimeScale{double(c.t0), double(c.t1), 68, 1352}, 9);
        ASSERT_EQ(ticks.size(), c.count) << c.t0;
        EXPECT_EQ(ticks.front(), c.first);
        EXPECT_EQ(ticks[1] - ticks[0], c.step);
    }
    EXPECT_EQ(format_axis_time(midnight + 3600 * 14 + 300, false), "14:05");
    EXPECT_EQ(format_axis_time(midnight + 3600 * 14 + 300, true), "05-01 14:05");
    EXPECT_EQ(format_axis_time(0, false), "08:00");
    EXPECT_EQ(format_axis_time(std::numeric_limits<std::int64_t>::max(), false), "");
}

TEST(DashboardCharts, EscapesTheFourSpecialCharacters) {
    EXPECT_EQ(html_escape(R"(a&b<c>"d"'e')"), "a&amp;b&lt;c&gt;&quot;d&quot;'e'");
    EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
}

TEST(DashboardCharts, EmptyZeroLengthWindowDrawsFrameGridAndNoDataText) {
    // Both ends at 0 (a clock before 1970): drawn one second wide instead of dividing by zero.
    const std::string svg = render_chart_svg(0, 0, {ChartSeries{{}, "#1B4DF5", "x", 1.5, std::nullopt}},
                                             format_chart_value, "a<b");
    EXPECT_EQ(svg,
              "<svg viewBox=\"0 0 1360 130\" class=\"chart\" role=\"img\">"
              "<rect x=\"68.0\" y=\"10.0\" width=\"1284.0\" height=\"100.0\" fill=\"#ffffff\" stroke=\"#9aa4b2\" "
              "stroke-width=\"1\"/>"
              "<line x1=\"68.0\" y1=\"10.0\" x2=\"68.0\" y2=\"110.0\" stroke=\"#e3e6e0\" stroke-width=\"1\"/>"
              "<text x=\"68.0\" y=\"124.0\" text-anchor=\"middle\" class=\"ax\">08:00</text>"
              "<line x1=\"68.0\" y1=\"110.0\" x2=\"1352.0\" y2=\"110.0\" stroke=\"#e3e6e0\" stroke-width=\"1\"/>"
              "<text x=\"62.0\" y=\"113.0\" text-anchor=\"end\" class=\"ax\">0.0</text>"
              "<line x1=\"68.0\" y1=\"60.0\" x2=\"1352.0\" y2=\"60.0\" stroke=\"#e3e6e0\" stroke-width=\"1\"/>"
              "<text x=\"62.0\" y=\"63.0\" text-anchor=\"end\" class=\"ax\">0.5</text>"
              "<line x1=\"68.0\" y1=\"10.0\" x2=\"1352.0\" y2=\"10.0\" stroke=\"#e3e6e0\" stroke-width=\"1\"/>"
              "<text x=\"62.0\" y=\"13.0\" text-anchor=\"end\" class=\"ax\">1.0</text>"
              "<text x=\"72.0\" y=\"19.0\" class=\"ax\">a&lt;b</text>"
              "<text x=\"714\" y=\"65\" text-anchor=\"middle\" class=\"ax\">no data in window yet</text></svg>");
}

TEST(DashboardCharts, SinglePointSeriesDrawsAreaLineAndHoverTarget) {
    const std::vector<ChartSeries> series{
        ChartSeries{{{1500, 1}}, "#006600", "p<95", 1.0, ChartFill{"#00a000", 0.55}},
        ChartSeries{{{1000, 0}, {2000, 0.5}}, "#1B4DF5", "median", 1.5, std::nullopt}};
    const std::string svg = render_chart_svg(1000, 2000, series, format_seconds, "");
    EXPECT_NE(svg.find("<polygon points=\"710.0,110.0 710.0,60.0 710.0,110.0\" fill=\"#00a000\" "
                       "fill-opacity=\"0.55\" stroke=\"none\"/>"
                       "<polyline points=\"710.0,60.0\" fill=\"none\" stroke=\"#006600\" stroke-width=\"1.0\"/>"
                       // the lone point stays visible
                       "<circle cx=\"710.0\" cy=\"60.0\" r=\"2.5\" fill=\"#006600\"/>"
                       "<circle cx=\"710.0\" cy=\"60.0\" r=\"4\" fill=\"#006600\" fill-opacity=\"0\">"
                       "<title>p&lt;95 08:25 — 1.000 s</title></circle>"),
              std::string::npos)
        << svg;
    EXPECT_NE(svg.find("<polyline points=\"68.0,110.0 1352.0,85.0\" fill=\"none\" stroke=\"#1B4DF5\" "
                       "stroke-width=\"1.5\"/><circle cx=\"68.0\" cy=\"110.0\" r=\"4\" fill=\"#1B4DF5\" "
                       "fill-opacity=\"0\">"),
              std::string::npos);  // a line of two points needs no dot
    EXPECT_EQ(svg.find("no data"), std::string::npos);
    EXPECT_EQ(svg.find("class=\"ax\">seconds"), std::string::npos);  // no unit label given
}

TEST(DashboardCharts, LongWindowsUseTheDatedPattern) {
    const std::vector<ChartSeries> one{ChartSeries{{{100, 1}}, "#1B4DF5", "x", 1.5, std::nullopt}};
    EXPECT_NE(render_chart_svg(0, 72000, one, format_chart_value, "").find("<title>x 08:01 — "), std::string::npos);
    EXPECT_NE(render_chart_svg(0, 72001, one, format_chart_value, "").find("<title>x 01-01 08:01 — "),
              std::string::npos);
}

}  // namespace
}  // namespace nolt::dashboard
