/*
 * Turns raw counters, durations and time stamps into the report's text, and searches captured
 * process-list output for a PID. The functions keep no state.
 */
#include "client/main/status_format.hpp"

#include "common/time.hpp"

#include <fmt/format.h>

#include <cctype>

namespace nolt::client {

std::string format_bytes(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The `unit < 4` bound keeps the index inside `kUnits`. 1536 is divided once and prints "1.50
    // KB"; 1024 TB stays "1024.00 TB".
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
        // A comma goes in where the digits left are a multiple of three: for 1234567 at `i` 1 (six
        // left) and 4 (three left).
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string format_duration_hms(std::uint64_t seconds) {
    return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

namespace {

// The years a calendar date of the history can have; a time stamp beyond them prints as
// the epoch.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

}  // namespace

std::string format_unix_timestamp(std::uint64_t timestamp_secs) {
    CivilTime t = civil_time(static_cast<std::int64_t>(timestamp_secs));
    if (t.year < kMinYear || t.year > kMaxYear) t = CivilTime{};
    return format_date_time(t, ' ');
}

bool tasklist_has_pid(std::uint32_t pid, std::string_view output) {
    const std::string needle = std::to_string(pid);
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // A rejected match does not end the search. For PID 12 in "112 12", the hit at index 1 follows
    // a digit, and the next, at index 4, counts.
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
