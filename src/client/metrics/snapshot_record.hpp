/*
 * Maps the snapshot and its health state to JSON for the conversions in snapshot.cpp. One table
 * serves both directions, so a key is spelled once for writer and reader. The overloads of
 * describe_record are told apart by their type_tag argument. Most fields rely on the record
 * layer's handling of their type; the timestamp goes through a codec of its own, and the health
 * state through the enum table.
 */
#pragma once
// The record table of MetricsSnapshot: its JSON reader and writer.
#include "client/metrics/snapshot.hpp"
#include "common/record.hpp"

namespace nolt::metrics {

// RFC 3339 text in UTC ("Z"), read back from any offset.
struct UtcTimeCodec {
    // Completes the type error in read, telling the user what should have stood in place of a
    // value that is not a string.
    static std::string expected() { return "an RFC 3339 formatted date and time string"; }
    // Assigns out only after the text has parsed, so a failed read leaves the caller's value as it
    // was. The offset is folded into the time: 12:00:00+02:00 is kept as 10:00:00 UTC, and the
    // original offset is not remembered.
    static record::ReadStatus read(const record::Value& v, UtcTime& out) {
        if (!v.is_string()) return fail(record::errors::invalid_type(v, expected()));
        auto t = parse_rfc3339(v.text);
        // Keeps the parser's own message and adds the position of the value, so that the error can
        // be traced to its place in the input.
        if (!t) return fail(record::errors::custom(t.error().message(), v.pos));
        out = *t;
        return {};
    }
    // Since the fraction keeps every nanosecond, a written time reads back as the same instant. A
    // time that was read with another offset is written with "Z", so its text can differ from the
    // input.
    static void write(record::JsonWriter& w, const UtcTime& t) { w.string(format_rfc3339(t)); }
};

// These words are the stored form of the state and also what connection_health_name returns, so
// renaming one changes the history format and the displayed name together. A new enumerator needs
// a row here, or connection_health_name falls back to "Disconnected" for it.
inline constexpr auto describe_record(record::type_tag<ConnectionHealth>) {
    using E = ConnectionHealth;
    return record::define_enum<E>("ConnectionHealth", {{"Disconnected", E::Disconnected},
                                                        {"Connecting", E::Connecting},
                                                        {"Connected", E::Connected},
                                                        {"Reconnecting", E::Reconnecting}});
}

inline auto describe_record(record::type_tag<MetricsSnapshot>) {
    using T = MetricsSnapshot;
    using record::field;
    using record::required;
    // The order here is part of the format: the array form has no keys, so an element is known
    // only by its position. Rows must follow the declaration order of the struct, and a new member
    // needs a row of its own, or it is neither written nor read. Each row is marked required, so
    // adding or renaming a key also affects the reading of history written earlier. Some figures
    // appear under two keys, such as messages_sent and messages_sent_total, which snapshot_metrics
    // fills from the same counter.
    return record::define_record<T>("MetricsSnapshot",
        field<UtcTimeCodec>("timestamp", &T::timestamp, required),
        field("connection_health", &T::connection_health, required),
        field("connection_uptime_secs", &T::connection_uptime_secs, required),
        field("bytes_sent_total", &T::bytes_sent_total, required),
        field("bytes_received_total", &T::bytes_received_total, required),
        field("messages_sent_total", &T::messages_sent_total, required),
        field("messages_received_total", &T::messages_received_total, required),
        field("bytes_sent_per_sec", &T::bytes_sent_per_sec, required),
        field("bytes_received_per_sec", &T::bytes_received_per_sec, required),
        field("messages_sent_per_sec", &T::messages_sent_per_sec, required),
        field("messages_received_per_sec", &T::messages_received_per_sec, required),
        field("dns_lookup_p50_us", &T::dns_lookup_p50_us, required),
        field("dns_lookup_p99_us", &T::dns_lookup_p99_us, required),
        field("encryption_p50_us", &T::encryption_p50_us, required),
        field("encryption_p99_us", &T::encryption_p99_us, required),
        field("decryption_p50_us", &T::decryption_p50_us, required),
        field("decryption_p99_us", &T::decryption_p99_us, required),
        field("websocket_send_p50_us", &T::websocket_send_p50_us, required),
        field("websocket_send_p99_us", &T::websocket_send_p99_us, required),
        field("routing_decision_p50_us", &T::routing_decision_p50_us, required),
        field("routing_decision_p99_us", &T::routing_decision_p99_us, required),
        field("active_connections", &T::active_connections, required),
        field("active_proxy_connections", &T::active_proxy_connections, required),
        field("reorder_buffer_depth", &T::reorder_buffer_depth, required),
        field("memory_usage_bytes", &T::memory_usage_bytes, required),
        field("total_errors", &T::total_errors, required),
        field("dns_errors", &T::dns_errors, required),
        field("crypto_errors", &T::crypto_errors, required),
        field("websocket_errors", &T::websocket_errors, required),
        field("routing_errors", &T::routing_errors, required),
        field("timeout_errors", &T::timeout_errors, required),
        field("encrypt_count", &T::encrypt_count, required),
        field("decrypt_count", &T::decrypt_count, required),
        field("avg_encrypt_time_us", &T::avg_encrypt_time_us, required),
        field("avg_decrypt_time_us", &T::avg_decrypt_time_us, required),
        field("messages_skipped", &T::messages_skipped, required),
        field("socks5_connections_total", &T::socks5_connections_total, required),
        field("socks5_connections_tunneled", &T::socks5_connections_tunneled, required),
        field("socks5_connections_bypassed", &T::socks5_connections_bypassed, required),
        field("socks5_connections_blocked", &T::socks5_connections_blocked, required),
        field("dns_cache_hit_rate", &T::dns_cache_hit_rate, required),
        field("dns_cache_size", &T::dns_cache_size, required),
        field("routing_decisions_total", &T::routing_decisions_total, required),
        field("routing_decisions_tunnel", &T::routing_decisions_tunnel, required),
        field("routing_decisions_bypass", &T::routing_decisions_bypass, required),
        field("routing_decisions_block", &T::routing_decisions_block, required),
        field("messages_sent", &T::messages_sent, required),
        field("messages_received", &T::messages_received, required),
        field("messages_per_second", &T::messages_per_second, required),
        field("decrypt_latency_p50", &T::decrypt_latency_p50, required),
        field("decrypt_latency_p99", &T::decrypt_latency_p99, required),
        field("decrypt_latency_avg", &T::decrypt_latency_avg, required),
        field("reorder_events", &T::reorder_events, required),
        field("dropped_messages", &T::dropped_messages, required));
}

}  // namespace nolt::metrics
