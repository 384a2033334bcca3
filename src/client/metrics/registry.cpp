/*
 * Does the arithmetic of the metrics registry and keeps the process-wide slot that holds one.
 * Relaxed atomics collect counts and histogram samples; snapshot_metrics later turns them into one
 * flat record, deriving rates, averages, percentiles and uptimes on the way. Taking a snapshot is
 * not a pure read, since it also moves the baseline for the next rates. Until init_metrics has
 * run, the two accessors of the slot return null.
 */
#include "client/metrics/registry.hpp"

#include <cmath>
#include <limits>
#include <mutex>

namespace nolt::metrics {

// The ascending order matters: record and percentile both walk the bounds from the low end and
// stop at the first match.
std::vector<std::uint64_t> default_latency_bounds() {
    return {10,    50,    100,    250,    500,    1000,    2500,    5000,    10000,
            25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
}

// The array size comes from bounds_, not from the moved-from parameter. This works because the
// class declares bounds_ before buckets_, and members are initialised in declaration order.
LatencyHistogram::LatencyHistogram(std::vector<std::uint64_t> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<std::uint64_t>[bounds_.size()]) {
    for (std::size_t i = 0; i < bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void LatencyHistogram::record(std::uint64_t us) {
    if (bounds_.empty()) return;
    // With the default bounds, 60 passes 10 and 50 and lands in the bucket of 100. The search
    // stops at the last index, so 20000000 is counted under 10000000.
    std::size_t i = 0;
    while (i + 1 < bounds_.size() && bounds_[i] < us) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(us, std::memory_order_relaxed);
}

std::uint64_t saturating_u64(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::uint64_t LatencyHistogram::percentile(double p) const {
    const std::uint64_t count = count_.load(std::memory_order_relaxed);
    if (count == 0) return 0;
    // For 200 samples and p = 99 the target is 198. With 190 samples under bound 10 and 10 under
    // bound 50, the running sum goes 190, 200 and the answer is 50, a bucket bound and not a
    // measured time.
    const std::uint64_t target = saturating_u64(static_cast<double>(count) * p / 100.0);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < bounds_.size(); ++i) {
        sum += buckets_[i].load(std::memory_order_relaxed);
        if (sum >= target) return bounds_[i];
    }
    // Reached when the buckets add up to less than the target, as when a concurrent record shows
    // up in the count before its bucket.
    return bounds_.empty() ? 0 : bounds_.back();
}

ThroughputRates ThroughputMetrics::calculate_rates(MonoClock::time_point now) {
    const auto prev = last_update.get();
    const double elapsed = now > prev ? std::chrono::duration<double>(now - prev).count() : 0.0;
    // Each counter is read once, and that value serves both the rate and the new baseline; a
    // second read would drop whatever was added in between from the rates. The baseline is shared,
    // so any caller ends the interval of the one before.
    const std::uint64_t bs = bytes_sent.get(), br = bytes_received.get(), ms = messages_sent.get(),
                        mr = messages_received.get();
    const std::uint64_t lbs = last_bytes_sent.load(std::memory_order_relaxed),
                        lbr = last_bytes_received.load(std::memory_order_relaxed),
                        lms = last_messages_sent.load(std::memory_order_relaxed),
                        lmr = last_messages_received.load(std::memory_order_relaxed);
    last_update.set(now);
    last_bytes_sent.store(bs, std::memory_order_relaxed);
    last_bytes_received.store(br, std::memory_order_relaxed);
    last_messages_sent.store(ms, std::memory_order_relaxed);
    last_messages_received.store(mr, std::memory_order_relaxed);
    // A rise of 3000 over 2 s gives 1500.0; with no time elapsed the rate is 0 instead of a
    // division by zero.
    auto rate = [elapsed](std::uint64_t cur, std::uint64_t last) {
        return elapsed > 0 ? static_cast<double>(cur - last) / elapsed : 0.0;
    };
    return ThroughputRates{rate(bs, lbs), rate(br, lbr), rate(ms, lms), rate(mr, lmr)};
}

namespace {
// An empty denominator gives 0.0, so averages asked for before any event are not NaN. 3 hits in 4
// lookups give 0.75.
double ratio(const Counter& num, const Counter& den) {
    const std::uint64_t d = den.get();
    if (d == 0) return 0.0;
    return static_cast<double>(num.get()) / static_cast<double>(d);
}

// The comparison with now keeps a negative duration from wrapping into a huge unsigned number.
// Part seconds are cut: 7.9 s counts as 7.
std::uint64_t uptime_of(const Guarded<std::optional<MonoClock::time_point>>& at, MonoClock::time_point now) {
    const auto since = at.get();
    if (!since || now <= *since) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *since).count());
}
}  // namespace

double CryptoMetrics::avg_encrypt_time_us() const { return ratio(encrypt_time_total_us, encrypt_count); }
double CryptoMetrics::avg_decrypt_time_us() const { return ratio(decrypt_time_total_us, decrypt_count); }
double DnsMetrics::cache_hit_rate() const { return ratio(cache_hits, lookups); }

void ConnectionMetrics::update_uptime(MonoClock::time_point now) { last_uptime_secs.set(uptime_of(connected_at, now)); }

namespace {
std::mutex g_metrics_mu;
std::shared_ptr<Metrics> g_metrics;  // never released once set
std::atomic<Metrics*> g_recording{nullptr};
}  // namespace

// The caller gets the registry built here even if an earlier one holds the slot; the accessors
// then go on returning the earlier one.
std::shared_ptr<Metrics> init_metrics() {
    auto m = std::make_shared<Metrics>();
    std::lock_guard lock(g_metrics_mu);
    if (!g_metrics) {
        g_metrics = m;
        // Pairs with the acquire load in recording_metrics: a thread that sees the pointer also
        // sees the finished registry.
        g_recording.store(m.get(), std::memory_order_release);
    }
    return m;
}

std::shared_ptr<Metrics> global_metrics() {
    std::lock_guard lock(g_metrics_mu);
    return g_metrics;
}

Metrics* recording_metrics() { return g_recording.load(std::memory_order_acquire); }

MetricsSnapshot snapshot_metrics(Metrics& m) {
    // One clock reading serves the rates and the uptimes, so they refer to the same instant. The
    // counters are read one by one under no common lock, so fields may differ by events recorded
    // meanwhile.
    const auto now = MonoClock::now();
    const ThroughputRates rates = m.throughput.calculate_rates(now);
    m.connection.update_uptime(now);
    MetricsSnapshot s;
    s.connection_uptime_secs = uptime_of(m.connected_at, now);
    s.timestamp = UtcTime::now();
    s.connection_health = m.health.get();
    s.bytes_sent_total = m.throughput.bytes_sent.get();
    s.bytes_received_total = m.throughput.bytes_received.get();
    s.messages_sent_total = m.throughput.messages_sent.get();
    s.messages_received_total = m.throughput.messages_received.get();
    s.bytes_sent_per_sec = rates.bytes_sent_per_sec;
    s.bytes_received_per_sec = rates.bytes_received_per_sec;
    s.messages_sent_per_sec = rates.messages_sent_per_sec;
    s.messages_received_per_sec = rates.messages_received_per_sec;
    s.dns_lookup_p50_us = m.latency.dns_lookup.percentile(50);
    s.dns_lookup_p99_us = m.latency.dns_lookup.percentile(99);
    s.encryption_p50_us = m.latency.encryption.percentile(50);
    s.encryption_p99_us = m.latency.encryption.percentile(99);
    s.decryption_p50_us = m.latency.decryption.percentile(50);
    s.decryption_p99_us = m.latency.decryption.percentile(99);
    s.websocket_send_p50_us = m.latency.websocket_send.percentile(50);
    s.websocket_send_p99_us = m.latency.websocket_send.percentile(99);
    s.routing_decision_p50_us = m.latency.routing_decision.percentile(50);
    s.routing_decision_p99_us = m.latency.routing_decision.percentile(99);
    s.active_connections = m.gauges.active_connections.get();
    s.active_proxy_connections = m.gauges.active_proxy_connections.get();
    s.reorder_buffer_depth = m.gauges.reorder_buffer_depth.get();
    s.memory_usage_bytes = m.gauges.memory_usage_bytes.get();
    s.total_errors = m.errors.total_errors.get();
    s.dns_errors = m.errors.dns_errors.get();
    s.crypto_errors = m.errors.encrypt_errors.get() + m.errors.decrypt_errors.get();
    s.websocket_errors = m.errors.websocket_connect_errors.get() + m.errors.websocket_send_errors.get() +
                         m.errors.websocket_receive_errors.get();
    s.routing_errors = m.errors.routing_errors.get();
    s.timeout_errors = m.errors.timeout_errors.get();
    s.encrypt_count = m.crypto.encrypt_count.get();
    s.decrypt_count = m.crypto.decrypt_count.get();
    s.avg_encrypt_time_us = m.crypto.avg_encrypt_time_us();
    s.avg_decrypt_time_us = m.crypto.avg_decrypt_time_us();
    s.messages_skipped = m.crypto.messages_skipped.get();
    s.socks5_connections_total = m.socks5.connections_total.get();
    s.socks5_connections_tunneled = m.socks5.connections_tunneled.get();
    s.socks5_connections_bypassed = m.socks5.connections_bypassed.get();
    s.socks5_connections_blocked = m.socks5.connections_blocked.get();
    s.dns_cache_hit_rate = m.dns.cache_hit_rate();
    s.dns_cache_size = m.dns.cache_size.get();
    s.routing_decisions_total = m.routing_decisions.decisions_total.get();
    s.routing_decisions_tunnel = m.routing_decisions.decisions_tunnel.get();
    s.routing_decisions_bypass = m.routing_decisions.decisions_bypass.get();
    s.routing_decisions_block = m.routing_decisions.decisions_block.get();
    s.messages_sent = m.throughput.messages_sent.get();
    s.messages_received = m.throughput.messages_received.get();
    s.messages_per_second = rates.messages_received_per_sec;
    s.decrypt_latency_p50 = m.latency.decryption.percentile(50);
    s.decrypt_latency_p99 = m.latency.decryption.percentile(99);
    // The mean comes from the crypto totals, cut to whole microseconds, while the two percentiles
    // above are histogram bounds.
    s.decrypt_latency_avg = saturating_u64(m.crypto.avg_decrypt_time_us());
    s.reorder_events = m.reorder_events.load(std::memory_order_relaxed);
    s.dropped_messages = m.dropped_messages.load(std::memory_order_relaxed);
    return s;
}

}  // namespace nolt::metrics
