#pragma once
// The number and time formatters of the status report.
#include <cstdint>
#include <string>
#include <string_view>

namespace nolt::client {

// "1023.00 B", "1.50 KB", ... up to "TB" (never divides more than four times).
std::string format_bytes(std::uint64_t bytes);
// Thousands separated by ",": "1,234,567".
std::string format_count(std::uint64_t count);
// "HH:MM:SS" with hours not wrapped at 24: 360000 gives "100:00:00".
std::string format_duration_hms(std::uint64_t seconds);
// UTC "%Y-%m-%d %H:%M:%S". The 64 bits are read as a signed count (so 2^64-1 is one
// second before the epoch); a count whose date cannot be represented prints as the epoch.
std::string format_unix_timestamp(std::uint64_t timestamp_secs);

// Whether the captured output of the process-list command names `pid` as a whole number
// (PID 12 does not match a line about PID 1234).
bool tasklist_has_pid(std::uint32_t pid, std::string_view tasklist_output);

}  // namespace nolt::client
