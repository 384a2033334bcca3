#include "client/metrics/snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nolt::metrics {
namespace {

// Every field distinct, so a field written under the wrong key or read into the wrong
// slot shows.
MetricsSnapshot sample() {
    MetricsSnapshot s;
    s.timestamp = UtcTime{1714564800, 123456789};
    s.connection_health = ConnectionHealth::Reconnecting;
    s.connection_uptime_secs = 2;
    s.bytes_sent_total = 3;
    s.bytes_received_total = 18446744073709551615ull;
    s.messages_sent_total = 5;
    s.messages_received_total = 6;
    s.bytes_sent_per_sec = 7.5;
    s.bytes_received_per_sec = 0.1;
    s.messages_sent_per_sec = 1e-300;
    s.messages_received_per_sec = 12345.678;
    std::uint64_t v = 11;
    for (std::uint64_t* f : {&s.dns_lookup_p50_us, &s.dns_lookup_p99_us, &s.encryption_p50_us, &s.encryption_p99_us,
                             &s.decryption_p50_us, &s.decryption_p99_us, &s.websocket_send_p50_us,
                             &s.websocket_send_p99_us, &s.routing_decision_p50_us, &s.routing_decision_p99_us,
                             &s.active_connections, &s.active_proxy_connections, &s.reorder_buffer_depth,
                             &s.memory_usage_bytes, &s.total_errors, &s.dns_errors, &s.crypto_errors,
                             &s.websocket_errors, &s.routing_errors, &s.timeout_errors, &s.encrypt_count,
                             &s.decrypt_count, &s.messages_skipped, &s.socks5_connections_total,
                             &s.socks5_connections_tunneled, &s.socks5_connections_bypassed,
                             &s.socks5_connections_blocked, &s.dns_cache_size, &s.routing_decisions_total,
                             &s.routing_decisions_tunnel, &s.routing_decisions_bypass, &s.routing_decisions_block,
                             &s.messages_sent, &s.messages_received, &s.decrypt_latency_p50, &s.decrypt_latency_p99,
                             &s.decrypt_latency_avg, &s.reorder_events, &s.dropped_messages})
        *f = v++;
    s.avg_encrypt_time_us = 33.25;
    s.avg_decrypt_time_us = 12.9;
    s.dns_cache_hit_rate = 0.75;
    s.messages_per_second = 48.5;
    return s;
}

const std::vector<std::string> kKeys = {
    "timestamp", "connection_health", "connection_uptime_secs", "bytes_sent_total", "bytes_received_total",
    "messages_sent_total", "messages_received_total", "bytes_sent_per_sec", "bytes_received_per_sec",
    "messages_sent_per_sec", "messages_received_per_sec", "dns_lookup_p50_us", "dns_lookup_p99_us",
    "encryption_p50_us", "encryption_p99_us", "decryption_p50_us", "decryption_p99_us", "websocket_send_p50_us",
    "websocket_send_p99_us", "routing_decision_p50_us", "routing_decision_p99_us", "active_connections",
    "active_proxy_connections", "reorder_buffer_depth", "memory_usage_bytes", "total_errors", "dns_errors",
    "crypto_errors", "websocket_errors", "routing_errors", "timeout_errors", "encrypt_count", "decrypt_count",
    "avg_encrypt_time_us", "avg_decrypt_time_us", "messages_skipped", "socks5_connections_total",
    "socks5_connections_tunneled", "socks5_connections_bypassed", "socks5_connections_blocked", "dns_cache_hit_rate",
    "dns_cache_size", "routing_decisions_total", "routing_decisions_tunnel", "routing_decisions_bypass",
    "routing_decisions_block", "messages_sent", "messages_received", "messages_per_second", "decrypt_latency_p50",
    "decrypt_latency_p99", "decrypt_latency_avg", "reorder_events", "dropped_messages"};

nlohmann::ordered_json as_tree(const MetricsSnapshot& s) { return nlohmann::ordered_json::parse(snapshot_to_json(s)); }

std::string message_of(std::string_view json) {
    auto r = snapshot_from_json(json);
    if (r) return "<ok>";
    std::string m = r.error().message();
    // The position suffix depends on the reader; the message before it is fixed.
    const auto at = m.rfind(" at line ");
    return at == std::string::npos ? m : m.substr(0, at);
}

TEST(MetricsSnapshot, WritesTheFiftyFourKeysInDeclarationOrderAndReadsThemBack) {
    const MetricsSnapshot s = sample();
    const auto tree = as_tree(s);
    std::vector<std::string> keys;
    for (const auto& [k, v] : tree.items()) keys.push_back(k);
    EXPECT_EQ(keys, kKeys);
    EXPECT_EQ(tree["timestamp"], "2024-05-01T12:00:00.123456789Z");
    EXPECT_EQ(tree["connection_health"], "Reconnecting");
    EXPECT_NE(snapshot_to_json(s).find("\"bytes_received_total\":18446744073709551615"), std::string::npos);

    auto back = snapshot_from_json(snapshot_to_json(s));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, s);

    // Reversed key order, an extra key of every kind, and the array form all read the same.
    nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
    reversed["extra_object"] = {{"a", 1}};
    for (auto it = kKeys.rbegin(); it != kKeys.rend(); ++it) reversed[*it] = tree[*it];
    reversed["extra_null"] = nullptr;
    reversed["extra_list"] = {1, "x", true};
    auto from_reversed = snapshot_from_json(reversed.dump());
    ASSERT_TRUE(from_reversed) << from_reversed.error().message();
    EXPECT_EQ(*from_reversed, s);

    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& k : kKeys) array.push_back(tree[k]);
    auto from_array = snapshot_from_json(array.dump());
    ASSERT_TRUE(from_array) << from_array.error().message();
    EXPECT_EQ(*from_array, s);
}

TEST(MetricsSnapshot, RefusesWithTheReadersTexts) {
    const auto tree = as_tree(sample());
    auto with = [&](const std::string& key, const nlohmann::ordered_json& value) {
        auto t = tree;
        t[key] = value;
        return t.dump();
    };
    auto without = [&](std::initializer_list<const char*> keys) {
        auto t = tree;
        for (const char* k : keys) t.erase(k);
        return t.dump();
    };
    auto array_of = [&](std::size_t n) {
        nlohmann::ordered_json a = nlohmann::ordered_json::array();
        for (std::size_t i = 0; i < n; ++i) a.push_back(i < kKeys.size() ? tree[kKeys[i]] : nlohmann::ordered_json(0));
        return a.dump();
    };
    std::string dup = tree.dump();
    dup.insert(dup.size() - 1, ",\"bytes_sent_total\":3");

    struct Case {
        std::string json;
        std::string message;
    };
    const Case cases[] = {
        {dup, "duplicate field `bytes_sent_total`"},
        {without({"connection_health", "bytes_sent_total"}), "missing field `connection_health`"},
        {array_of(53), "invalid length 53, expected struct MetricsSnapshot with 54 elements"},
        {array_of(0), "invalid length 0, expected struct MetricsSnapshot with 54 elements"},
        {array_of(55), "trailing characters"},
        {"\"snapshot\"", "invalid type: string \"snapshot\", expected struct MetricsSnapshot"},
        {with("bytes_sent_total", 1.0), "invalid type: floating point `1.0`, expected u64"},
        {with("bytes_sent_total", -1), "invalid value: integer `-1`, expected u64"},
        {with("bytes_sent_total", "3"), "invalid type: string \"3\", expected u64"},
        {with("bytes_sent_per_sec", "0"), "invalid type: string \"0\", expected f64"},
        {with("timestamp", 5), "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {with("timestamp", "2024-05-01"), "premature end of input"},
        {with("timestamp", "2024-05-01X12:00:00Z"), "input contains invalid characters"},
        {with("timestamp", "2024-05-01T12:00:00Zjunk"), "trailing input"},
        {with("timestamp", "2024-13-01T12:00:00Z"), "input is out of range"},
        {with("connection_health", "connected"),
         "unknown variant `connected`, expected one of `Disconnected`, `Connecting`, `Connected`, `Reconnecting`"},
        {with("connection_health", 2), "expected value"},
        {with("connection_health", {{"Connected", 1}}), "invalid type: integer `1`, expected unit"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.json), c.message) << c.json.substr(0, 120);

    // Errors carry their position.
    auto r = snapshot_from_json(with("bytes_sent_total", -1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(" at line 1 column "), std::string::npos);
}

TEST(MetricsSnapshot, AcceptsLenientFormsAndReadsEveryNumberAsF64) {
    const auto tree = as_tree(sample());
    auto with = [&](std::initializer_list<std::pair<const char*, nlohmann::ordered_json>> kv) {
        auto t = tree;
        for (const auto& [k, v] : kv) t[k] = v;
        return snapshot_from_json(t.dump());
    };
    auto r = with({{"bytes_sent_per_sec", 0}, {"connection_health", {{"Reconnecting", nullptr}}}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->bytes_sent_per_sec, 0.0);
    EXPECT_EQ(r->connection_health, ConnectionHealth::Reconnecting);
}

TEST(MetricsSnapshot, TimestampsKeepEveryNanosecond) {
    struct Case {
        UtcTime t;
        const char* text;
    };
    const Case written[] = {
        {{1714564800, 0}, "2024-05-01T12:00:00Z"},
        {{1714564800, 500'000'000}, "2024-05-01T12:00:00.500Z"},
        {{1714564800, 123'456'000}, "2024-05-01T12:00:00.123456Z"},
        {{1714564800, 123'456'001}, "2024-05-01T12:00:00.123456001Z"},
        {{-1, 0}, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : written) {
        EXPECT_EQ(format_rfc3339(c.t), c.text);
        auto back = parse_rfc3339(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.t) << c.text;
    }
    const UtcTime noon{1714564800, 0};
    for (const char* text : {"2024-05-01T20:00:00+08:00", "2024-05-01 12:00:00 utc", "2024-05-01t12:00:00UTC",
                             "2024-05-01T11:30:00-00:30", "2024-05-01T12:00:00Z  "}) {
        auto r = parse_rfc3339(text);
        ASSERT_TRUE(r) << text << ": " << r.error().message();
        EXPECT_EQ(*r, noon) << text;
    }
    EXPECT_EQ(parse_rfc3339("2023-02-29T00:00:00Z").error().message(), "input is out of range");
    EXPECT_EQ(parse_rfc3339("2024-05-01T12:00:00+24:00").error().message(), "input is out of range");
    EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00.5Z"));
}

}  // namespace
}  // namespace nolt::metrics
