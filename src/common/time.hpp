#pragma once
// Calendar time in UTC: the civil fields of a Unix second and the text forms the
// programs write (RFC 3339, the log's time stamps, the status report's date).
#include <cstdint>
#include <string>
#include <string_view>

namespace nolt {

// A UTC instant to the nanosecond: whole seconds since the Unix epoch (negative before
// it) and the nanoseconds into that second.
struct UtcTime {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;  // 0..999'999'999

    static UtcTime now();
    bool operator==(const UtcTime&) const = default;
};

// The proleptic Gregorian fields of a Unix second. Every 64-bit second has one.
struct CivilTime {
    std::int64_t year = 1970;
    unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
    bool operator==(const CivilTime&) const = default;
};
CivilTime civil_time(std::int64_t unix_secs);

// "YYYY-MM-DD{separator}HH:MM:SS". Years outside 0..9999 carry their sign and at least
// four digits ("+10000", "-0001"), as ISO 8601's expanded form writes them.
std::string format_date_time(const CivilTime& t, char separator);

// RFC 3339 in UTC with the fewest fraction digits (none, 3, 6 or 9) that keep every
// nanosecond, then `utc_suffix` ("Z" or "+00:00").
std::string format_rfc3339(UtcTime t, std::string_view utc_suffix);

}  // namespace nolt

#include <chrono>

namespace nolt {

// A duration as a debug print shows it: the largest unit of s, ms, µs and ns that keeps the
// whole part above zero, then every fraction digit that is not a trailing zero ("1.25s",
// "750.2ms", "12.5µs", "0ns").
std::string format_duration_debug(std::chrono::nanoseconds d);

}  // namespace nolt
