#include "client/main/status_format.hpp"

#include <fmt/format.h>

#include <cctype>

namespace nolt::client {

std::string format_bytes(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

std::string format_count(std::uint64_t count) {
    std::string digits = std::to_string(count);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string format_duration_hms(std::uint64_t seconds) {
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's algorithm).
CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(days - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {m <= 2 ? y + 1 : y, m, d};
}

constexpr std::int64_t kDaysFromYearOneToEpoch = 719163;
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

}  // namespace

std::string format_unix_timestamp(std::uint64_t timestamp_secs) {
    const auto secs = static_cast<std::int64_t>(timestamp_secs);
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    CivilDate date{1970, 1, 1};
    const std::int64_t from_year_one = days + kDaysFromYearOneToEpoch;
    bool representable = from_year_one >= INT32_MIN && from_year_one <= INT32_MAX;
    if (representable) {
        date = civil_from_days(days);
        representable = date.year >= kMinYear && date.year <= kMaxYear;
    }
    if (!representable) {
        date = {1970, 1, 1};
        rem = 0;
    }
    // Years outside 0..9999 get an explicit sign, as in ISO 8601's expanded form.
    std::string year = (date.year >= 0 && date.year <= 9999) ? fmt::format("{:04}", date.year)
                                                            : fmt::format("{:+05}", date.year);
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", year, date.month, date.day, rem / 3600,
                       (rem % 3600) / 60, rem % 60);
}

bool tasklist_has_pid(std::uint32_t pid, std::string_view output) {
    const std::string needle = std::to_string(pid);
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t pos = output.find(needle); pos != std::string_view::npos;
         pos = output.find(needle, pos + 1)) {
        const bool starts = pos == 0 || !is_digit(output[pos - 1]);
        const std::size_t end = pos + needle.size();
        const bool ends = end == output.size() || !is_digit(output[end]);
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace nolt::client
