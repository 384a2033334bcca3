#pragma once
// The process-wide metrics registry and its snapshot. The data paths feed the
// dashboard counters (counters.hpp); the byte recorders there add to this registry's
// throughput too, so the statistics history (one snapshot per collection) carries the
// traffic whether the dashboard runs or not.
#include "client/metrics/snapshot.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace nolt::metrics {

using MonoClock = std::chrono::steady_clock;

class Counter {
public:
    std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }
    void add(std::uint64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> v_{0};
};

class Gauge {
public:
    std::uint64_t get() const { return v_.load(std::memory_order_relaxed); }
    void set(std::uint64_t v) { v_.store(v, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> v_{0};
};

// A value behind a reader-writer lock that is held for one copy only.
template <typename T>
class Guarded {
public:
    explicit Guarded(T v) : v_(std::move(v)) {}
    T get() const {
        std::shared_lock lock(mu_);
        return v_;
    }
    void set(T v) {
        std::unique_lock lock(mu_);
        v_ = std::move(v);
    }

private:
    mutable std::shared_mutex mu_;
    T v_;
};

std::vector<std::uint64_t> default_latency_bounds();

// Microsecond latency histogram over fixed upper bounds; no overflow bucket.
class LatencyHistogram {
public:
    LatencyHistogram() : LatencyHistogram(default_latency_bounds()) {}
    explicit LatencyHistogram(std::vector<std::uint64_t> bounds);

    // Counts the sample in the first bucket whose bound is not below it; a sample
    // above every bound goes to the last bucket.
    void record(std::uint64_t us);
    // The bound of the first bucket where the running count reaches count × p / 100.
    std::uint64_t percentile(double p) const;
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::vector<std::uint64_t> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> sum_{0};
};

struct ThroughputRates {
    double bytes_sent_per_sec = 0;
    double bytes_received_per_sec = 0;
    double messages_sent_per_sec = 0;
    double messages_received_per_sec = 0;
};

struct ThroughputMetrics {
    Counter bytes_sent, bytes_received, messages_sent, messages_received;
    Guarded<MonoClock::time_point> last_update{MonoClock::now()};
    std::atomic<std::uint64_t> last_bytes_sent{0}, last_bytes_received{0}, last_messages_sent{0},
        last_messages_received{0};

    // Rates since the previous call (the first measures from creation).
    ThroughputRates calculate_rates(MonoClock::time_point now = MonoClock::now());
};

struct LatencyMetrics {
    LatencyHistogram dns_lookup, encryption, decryption, websocket_send, routing_decision;
};

struct GaugeMetrics {
    Gauge active_connections, active_proxy_connections, reorder_buffer_depth, memory_usage_bytes;
};

struct ErrorMetrics {
    Counter dns_errors, encrypt_errors, decrypt_errors, websocket_connect_errors, websocket_send_errors,
        websocket_receive_errors, routing_errors, timeout_errors, total_errors;
};

struct CryptoMetrics {
    Counter encrypt_count, decrypt_count, encrypt_time_total_us, decrypt_time_total_us, messages_skipped;
    double avg_encrypt_time_us() const;
    double avg_decrypt_time_us() const;
};

struct Socks5Metrics {
    Counter connections_total, connections_tunneled, connections_bypassed, connections_blocked;
};

struct DnsMetrics {
    Counter lookups, cache_hits;
    Gauge cache_size;
    double cache_hit_rate() const;
};

struct RoutingMetrics {
    Counter decisions_total, decisions_tunnel, decisions_bypass, decisions_block;
};

struct ConnectionMetrics {
    Gauge last_uptime_secs;
    Guarded<std::optional<MonoClock::time_point>> connected_at{std::nullopt};
    void update_uptime(MonoClock::time_point now = MonoClock::now());
};

struct Metrics {
    ThroughputMetrics throughput;
    LatencyMetrics latency;
    GaugeMetrics gauges;
    ErrorMetrics errors;
    CryptoMetrics crypto;
    Socks5Metrics socks5;
    DnsMetrics dns;
    RoutingMetrics routing_decisions;
    ConnectionMetrics connection;
    Guarded<ConnectionHealth> health{ConnectionHealth::Disconnected};
    Guarded<std::optional<MonoClock::time_point>> connected_at{std::nullopt};
    std::atomic<std::uint64_t> reorder_events{0};
    std::atomic<std::uint64_t> dropped_messages{0};
};

// Builds a registry and offers it to the process-wide slot (the first one stays).
std::shared_ptr<Metrics> init_metrics();
std::shared_ptr<Metrics> global_metrics();
// The global registry for the recorders, read without a lock on every chunk; nullptr
// until init_metrics. It lives as long as the process.
Metrics* recording_metrics();

MetricsSnapshot snapshot_metrics(Metrics& m);

// f64 → u64: truncation toward zero, saturating; negative or NaN give 0.
std::uint64_t saturating_u64(double v);

}  // namespace nolt::metrics
