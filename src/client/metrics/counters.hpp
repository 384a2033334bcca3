#pragma once
// The process-wide traffic counters behind the local dashboard, and the recorder
// functions through which the data paths raise them. Until the dashboard start-up
// installs an instance every recorder returns at once and counts nothing, so data
// paths call them unconditionally. The byte recorders also feed the metrics registry
// (registry.hpp) once it exists, for the statistics history.
//
//   record_bytes_up(n);                 // per relayed chunk
//   record_conn_accepted();             // per proxied connection
//   auto timer = HandshakeTimer::start();
//   ... handshake; on any early return the timer counts a failure ...
//   std::move(timer).finish();          // counts success and an RTT sample
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace nolt::metrics {

// Whole seconds since the Unix epoch from the system clock; 0 before the epoch.
std::uint64_t unix_now();

// The counters that a bucket carries as per-interval amounts, named alike in the
// counters, in CounterSnapshot and in Bucket: one list for all of them and for their
// record tables. It is split where the records place their connection figure (the
// level conns_active in Bucket, the counter conns_completed it comes from elsewhere).
#define NOLT_SAMPLED_COUNTERS_HEAD(X) X(bytes_up) X(bytes_down) X(conns_accepted)
#define NOLT_SAMPLED_COUNTERS_TAIL(X) \
    X(dns_tunnel) X(dns_bypass) X(dns_block) X(handshakes_ok) X(handshakes_fail) X(reconnects)
#define NOLT_U64_MEMBER(name) std::uint64_t name = 0;

// One 5-second sample of the counters: deltas, except conns_active, a level. Fields in
// this order: ts, bytes_up, bytes_down, conns_accepted, conns_active, dns_tunnel,
// dns_bypass, dns_block, handshakes_ok, handshakes_fail, reconnects.
struct Bucket {
    std::uint64_t ts = 0;
    NOLT_SAMPLED_COUNTERS_HEAD(NOLT_U64_MEMBER)
    std::int64_t conns_active = 0;
    NOLT_SAMPLED_COUNTERS_TAIL(NOLT_U64_MEMBER)
    bool operator==(const Bucket&) const = default;
};

struct RttSample {
    std::uint64_t ts = 0;
    std::uint64_t rtt_us = 0;
    bool operator==(const RttSample&) const = default;
};

// A first-in-first-out ring with its whole capacity allocated up front; a push
// into a full ring evicts the oldest element.
template <typename T>
class BoundedRing {
public:
    explicit BoundedRing(std::size_t capacity) : buf_(capacity) {}
    void push(const T& v) {
        if (buf_.empty()) return;
        if (size_ < buf_.size()) {
            buf_[(head_ + size_) % buf_.size()] = v;
            ++size_;
        } else {
            buf_[head_] = v;
            head_ = (head_ + 1) % buf_.size();
        }
    }
    template <typename F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < size_; ++i) f(buf_[(head_ + i) % buf_.size()]);
    }
    std::size_t size() const { return size_; }

private:
    std::vector<T> buf_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// The counters the sampler differences, in this order: bytes_up, bytes_down,
// conns_accepted, conns_completed, dns_tunnel, dns_bypass, dns_block, handshakes_ok,
// handshakes_fail, reconnects.
struct CounterSnapshot {
    NOLT_SAMPLED_COUNTERS_HEAD(NOLT_U64_MEMBER)
    std::uint64_t conns_completed = 0;
    NOLT_SAMPLED_COUNTERS_TAIL(NOLT_U64_MEMBER)
    bool operator==(const CounterSnapshot&) const = default;
};
#undef NOLT_U64_MEMBER

class DashboardStats : public std::enable_shared_from_this<DashboardStats> {
public:
    static constexpr std::size_t kMaxBuckets = 17280;  // 24 h of 5 s buckets
    static constexpr std::size_t kMaxRttSamples = 4096;

    // started_at = now (unix_now() unless given).
    static std::shared_ptr<DashboardStats> make();
    static std::shared_ptr<DashboardStats> make(std::uint64_t started_at);
    explicit DashboardStats(std::uint64_t started_at);

    std::atomic<std::uint64_t> bytes_up{0};
    std::atomic<std::uint64_t> bytes_down{0};
    std::atomic<std::uint64_t> conns_accepted{0};
    std::atomic<std::uint64_t> conns_completed{0};
    std::atomic<std::uint64_t> conns_tunneled{0};
    std::atomic<std::uint64_t> conns_bypassed{0};
    std::atomic<std::uint64_t> conns_blocked{0};
    std::atomic<std::uint64_t> dns_tunnel{0};
    std::atomic<std::uint64_t> dns_bypass{0};
    std::atomic<std::uint64_t> dns_block{0};
    std::atomic<std::uint64_t> dns_cache_hits{0};
    std::atomic<std::uint64_t> dns_time_us_total{0};
    std::atomic<std::uint64_t> handshakes_ok{0};
    std::atomic<std::uint64_t> handshakes_fail{0};
    std::atomic<std::uint64_t> reconnects{0};
    std::atomic<std::uint64_t> started_at{0};

    static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
        counter.fetch_add(n, std::memory_order_relaxed);
    }
    static std::uint64_t load(const std::atomic<std::uint64_t>& counter) {
        return counter.load(std::memory_order_relaxed);
    }

    void push_bucket(const Bucket& b);
    // Buckets with ts >= cutoff, oldest first.
    std::vector<Bucket> buckets_since(std::uint64_t cutoff) const;
    void push_rtt_sample(std::uint64_t ts, std::chrono::nanoseconds elapsed);
    // Samples with since <= ts < until, oldest first.
    std::vector<RttSample> rtt_samples_between(std::uint64_t since, std::uint64_t until) const;
    std::size_t bucket_count() const;
    std::size_t rtt_sample_count() const;

    CounterSnapshot counter_snapshot() const;

private:
    mutable std::mutex buckets_mu_;
    BoundedRing<Bucket> buckets_{kMaxBuckets};
    mutable std::mutex rtt_mu_;
    BoundedRing<RttSample> rtt_samples_{kMaxRttSamples};
};

// The process-wide slot. Installing twice keeps the first instance.
void install_dashboard_stats(std::shared_ptr<DashboardStats> stats);
std::shared_ptr<DashboardStats> dashboard_stats();

void record_bytes_up(std::uint64_t n);
void record_bytes_down(std::uint64_t n);
void record_conn_accepted();
void record_conn_completed();
void record_conn_tunneled();
void record_conn_bypassed();
void record_conn_blocked();
// route: the routing verdict code, 0 tunnel, 1 bypass, anything else block.
void record_dns_query(std::uint8_t route, bool cache_hit, std::chrono::nanoseconds elapsed);
void record_reconnect();
void record_handshake_ok(std::chrono::nanoseconds elapsed);
void record_handshake_fail();

// Times one server handshake. finish() counts a success with its duration;
// releasing an unfinished timer counts a failure.
class HandshakeTimer {
public:
    static HandshakeTimer start() { return HandshakeTimer(); }
    HandshakeTimer(HandshakeTimer&& other) noexcept : started_(other.started_), done_(other.done_) {
        other.done_ = true;
    }
    HandshakeTimer& operator=(HandshakeTimer&&) = delete;
    HandshakeTimer(const HandshakeTimer&) = delete;
    HandshakeTimer& operator=(const HandshakeTimer&) = delete;
    ~HandshakeTimer() {
        if (!done_) record_handshake_fail();
    }
    void finish() && {
        done_ = true;
        record_handshake_ok(std::chrono::steady_clock::now() - started_);
    }

private:
    HandshakeTimer() : started_(std::chrono::steady_clock::now()) {}
    std::chrono::steady_clock::time_point started_;
    bool done_ = false;
};

}  // namespace nolt::metrics
