#pragma once
// The point-in-time record of the metrics registry, as stored in the statistics
// history file and printed in part by `nolt status`.
#include "common/result.hpp"
#include "common/time.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace nolt::metrics {

enum class ConnectionHealth : std::uint8_t { Disconnected = 0, Connecting = 1, Connected = 2, Reconnecting = 3 };

std::string_view connection_health_name(ConnectionHealth h);

using nolt::UtcTime;

// RFC 3339 in UTC with the suffix "Z"; the fraction has 0, 3, 6 or 9 digits, the
// fewest that keep every nanosecond.
inline std::string format_rfc3339(UtcTime t) { return nolt::format_rfc3339(t, "Z"); }
// Reads an RFC 3339 date-time with any offset (also a blank or "t" before the time,
// "UTC" in any case for the offset, trailing white space) and converts it to UTC.
// Errors carry the date-time parser's texts ("premature end of input", ...).
Result<UtcTime> parse_rfc3339(std::string_view text);

struct MetricsSnapshot {
    UtcTime timestamp;
    ConnectionHealth connection_health = ConnectionHealth::Disconnected;
    std::uint64_t connection_uptime_secs = 0;
    std::uint64_t bytes_sent_total = 0;
    std::uint64_t bytes_received_total = 0;
    std::uint64_t messages_sent_total = 0;
    std::uint64_t messages_received_total = 0;
    double bytes_sent_per_sec = 0;
    double bytes_received_per_sec = 0;
    double messages_sent_per_sec = 0;
    double messages_received_per_sec = 0;
    std::uint64_t dns_lookup_p50_us = 0;
    std::uint64_t dns_lookup_p99_us = 0;
    std::uint64_t encryption_p50_us = 0;
    std::uint64_t encryption_p99_us = 0;
    std::uint64_t decryption_p50_us = 0;
    std::uint64_t decryption_p99_us = 0;
    std::uint64_t websocket_send_p50_us = 0;
    std::uint64_t websocket_send_p99_us = 0;
    std::uint64_t routing_decision_p50_us = 0;
    std::uint64_t routing_decision_p99_us = 0;
    std::uint64_t active_connections = 0;
    std::uint64_t active_proxy_connections = 0;
    std::uint64_t reorder_buffer_depth = 0;
    std::uint64_t memory_usage_bytes = 0;
    std::uint64_t total_errors = 0;
    std::uint64_t dns_errors = 0;
    std::uint64_t crypto_errors = 0;
    std::uint64_t websocket_errors = 0;
    std::uint64_t routing_errors = 0;
    std::uint64_t timeout_errors = 0;
    std::uint64_t encrypt_count = 0;
    std::uint64_t decrypt_count = 0;
    double avg_encrypt_time_us = 0;
    double avg_decrypt_time_us = 0;
    std::uint64_t messages_skipped = 0;
    std::uint64_t socks5_connections_total = 0;
    std::uint64_t socks5_connections_tunneled = 0;
    std::uint64_t socks5_connections_bypassed = 0;
    std::uint64_t socks5_connections_blocked = 0;
    double dns_cache_hit_rate = 0;
    std::uint64_t dns_cache_size = 0;
    std::uint64_t routing_decisions_total = 0;
    std::uint64_t routing_decisions_tunnel = 0;
    std::uint64_t routing_decisions_bypass = 0;
    std::uint64_t routing_decisions_block = 0;
    std::uint64_t messages_sent = 0;
    std::uint64_t messages_received = 0;
    double messages_per_second = 0;
    std::uint64_t decrypt_latency_p50 = 0;
    std::uint64_t decrypt_latency_p99 = 0;
    std::uint64_t decrypt_latency_avg = 0;
    std::uint64_t reorder_events = 0;
    std::uint64_t dropped_messages = 0;

    bool operator==(const MetricsSnapshot&) const = default;
};

// Compact JSON object, the 54 keys in declaration order.
std::string snapshot_to_json(const MetricsSnapshot& s);
// Reads the object form or the 54-element array form; errors end with
// " at line {} column {}".
Result<MetricsSnapshot> snapshot_from_json(std::string_view text);

}  // namespace nolt::metrics
