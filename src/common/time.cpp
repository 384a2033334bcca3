#include "common/time.hpp"

#include <fmt/format.h>

#include <chrono>

namespace nolt {

UtcTime UtcTime::now() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        --secs;
    }
    return UtcTime{secs, static_cast<std::uint32_t>(rem)};
}

CivilTime civil_time(std::int64_t unix_secs) {
    std::int64_t days = unix_secs / 86400;
    std::int64_t sod = unix_secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    // Days to year, month and day (H. Hinnant's algorithm), in 64 bits throughout.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(days - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    CivilTime t;
    t.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<std::int64_t>(yoe) + era * 400 + (t.month <= 2 ? 1 : 0);
    t.hour = static_cast<unsigned>(sod / 3600);
    t.minute = static_cast<unsigned>(sod % 3600 / 60);
    t.second = static_cast<unsigned>(sod % 60);
    return t;
}

std::string format_date_time(const CivilTime& t, char separator) {
    const std::string year = t.year >= 0 && t.year <= 9999 ? fmt::format("{:04}", t.year) : fmt::format("{:+05}", t.year);
    return fmt::format("{}-{:02}-{:02}{}{:02}:{:02}:{:02}", year, t.month, t.day, separator, t.hour, t.minute,
                       t.second);
}

std::string format_rfc3339(UtcTime t, std::string_view utc_suffix) {
    std::string out = format_date_time(civil_time(t.secs), 'T');
    if (t.nanos == 0) {
    } else if (t.nanos % 1'000'000 == 0) {
        out += fmt::format(".{:03}", t.nanos / 1'000'000);
    } else if (t.nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", t.nanos / 1'000);
    } else {
        out += fmt::format(".{:09}", t.nanos);
    }
    out += utc_suffix;
    return out;
}

}  // namespace nolt

namespace nolt {

std::string format_duration_debug(std::chrono::nanoseconds d) {
    const std::uint64_t total = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
    const std::uint64_t secs = total / 1'000'000'000u;
    const std::uint64_t nanos = total % 1'000'000'000u;
    std::uint64_t whole = 0, fraction = 0, scale = 0;
    const char* unit = "ns";
    if (secs > 0) whole = secs, fraction = nanos, scale = 1'000'000'000u, unit = "s";
    else if (nanos >= 1'000'000u) whole = nanos / 1'000'000u, fraction = nanos % 1'000'000u, scale = 1'000'000u, unit = "ms";
    else if (nanos >= 1'000u) whole = nanos / 1'000u, fraction = nanos % 1'000u, scale = 1'000u, unit = "\u00b5s";
    else whole = nanos;
    std::string out = std::to_string(whole);
    if (fraction > 0) {
        std::string digits;
        for (std::uint64_t s = scale / 10; s > 0; s /= 10) digits += static_cast<char>('0' + (fraction / s) % 10);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += '.' + digits;
    }
    return out + unit;
}

}  // namespace nolt
