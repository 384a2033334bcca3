/*
 * Keeps the dashboard's live numbers in one process-wide object and gives the data paths free
 * functions to add to it. Each of those record functions reads the installed pointer without a
 * lock and skips the dashboard part while nothing is installed, so events before installation are
 * not counted there later. Plain counters are added to directly, while buckets and round-trip
 * samples go into two containers, each behind its own mutex. Readers get copies, so they hold no
 * lock while they work on the result.
 */
#include "client/metrics/counters.hpp"

#include "client/metrics/counters_record.hpp"
#include "client/metrics/registry.hpp"

#include <algorithm>

namespace nolt::metrics {

// A system clock set before 1970 gives a negative count, which the cast would turn into a huge
// timestamp; it becomes 0 instead.
std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::shared_ptr<DashboardStats> DashboardStats::make() { return make(unix_now()); }

std::shared_ptr<DashboardStats> DashboardStats::make(std::uint64_t started) {
    return std::make_shared<DashboardStats>(started);
}

DashboardStats::DashboardStats(std::uint64_t started) : started_at(started) {}

void DashboardStats::push_bucket(const Bucket& b) {
    std::lock_guard lock(buckets_mu_);
    buckets_.push(b);
}

// The cutoff itself is included: with 100, a bucket stamped 100 is returned and one stamped 99 is
// not.
std::vector<Bucket> DashboardStats::buckets_since(std::uint64_t cutoff) const {
    std::lock_guard lock(buckets_mu_);
    std::vector<Bucket> out;
    buckets_.for_each([&](const Bucket& b) {
        if (b.ts >= cutoff) out.push_back(b);
    });
    return out;
}

void DashboardStats::push_rtt_sample(std::uint64_t ts, std::chrono::nanoseconds elapsed) {
    // Rounds toward zero, so 1,999 ns is stored as 1 us. Done before the lock to keep the locked
    // part short.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    std::lock_guard lock(rtt_mu_);
    rtt_samples_.push(RttSample{ts, static_cast<std::uint64_t>(us)});
}

// The range is half-open, so adjacent windows share no sample: one stamped 60 falls in [60, 120),
// not in [0, 60).
std::vector<RttSample> DashboardStats::rtt_samples_between(std::uint64_t since, std::uint64_t until) const {
    std::lock_guard lock(rtt_mu_);
    std::vector<RttSample> out;
    rtt_samples_.for_each([&](const RttSample& s) {
        if (s.ts >= since && s.ts < until) out.push_back(s);
    });
    return out;
}

std::size_t DashboardStats::bucket_count() const {
    std::lock_guard lock(buckets_mu_);
    return buckets_.size();
}

std::size_t DashboardStats::rtt_sample_count() const {
    std::lock_guard lock(rtt_mu_);
    return rtt_samples_.size();
}

CounterSnapshot DashboardStats::counter_snapshot() const {
    CounterSnapshot s;
    // Each table entry pairs a source counter with its snapshot field. The counters are loaded one
    // after another, so updates made meanwhile may show in some fields and not in others.
    for (const auto& c : kSnapshotCounters) s.*c.to = load(this->*c.from);
    return s;
}

namespace {

// The installed instance. The owning pointer is written once under the mutex; the
// raw pointer is what the data paths read, lock-free, with acquire ordering.
std::mutex g_install_mu;
std::shared_ptr<DashboardStats>* g_owner = nullptr;  // never freed: lives as long as the process
std::atomic<DashboardStats*> g_slot{nullptr};

DashboardStats* slot() { return g_slot.load(std::memory_order_acquire); }

}  // namespace

void install_dashboard_stats(std::shared_ptr<DashboardStats> stats) {
    if (!stats) return;
    std::lock_guard lock(g_install_mu);
    // The first installation wins. Replacing the owner could free an object that a data path is
    // still using through the raw pointer.
    if (g_owner != nullptr) return;
    g_owner = new std::shared_ptr<DashboardStats>(std::move(stats));
    // Published last, with release ordering paired with the acquire in slot(), so a thread that
    // sees the pointer also sees the finished object.
    g_slot.store(g_owner->get(), std::memory_order_release);
}

std::shared_ptr<DashboardStats> dashboard_stats() {
    DashboardStats* s = slot();
    // Shares ownership with g_owner without taking the install mutex.
    return s ? s->shared_from_this() : nullptr;
}

// The traffic also goes into the registry, dashboard or not: the statistics history that
// `nolt status` shows is taken from there.
void record_bytes_up(std::uint64_t n) {
    if (auto* s = slot()) DashboardStats::add(s->bytes_up, n);
    if (auto* m = recording_metrics()) m->throughput.bytes_sent.add(n);
}
void record_bytes_down(std::uint64_t n) {
    if (auto* s = slot()) DashboardStats::add(s->bytes_down, n);
    if (auto* m = recording_metrics()) m->throughput.bytes_received.add(n);
}
void record_conn_accepted() {
    if (auto* s = slot()) DashboardStats::add(s->conns_accepted, 1);
}
void record_conn_completed() {
    if (auto* s = slot()) DashboardStats::add(s->conns_completed, 1);
}
void record_conn_tunneled() {
    if (auto* s = slot()) DashboardStats::add(s->conns_tunneled, 1);
}
void record_conn_bypassed() {
    if (auto* s = slot()) DashboardStats::add(s->conns_bypassed, 1);
}
void record_conn_blocked() {
    if (auto* s = slot()) DashboardStats::add(s->conns_blocked, 1);
}

void record_dns_query(std::uint8_t route, bool cache_hit, std::chrono::nanoseconds elapsed) {
    auto* s = slot();
    if (!s) return;
    switch (route) {
        case 0: DashboardStats::add(s->dns_tunnel, 1); break;
        case 1: DashboardStats::add(s->dns_bypass, 1); break;
        // Any route other than 0 or 1 counts as blocked, so each query lands in exactly one route
        // counter.
        default: DashboardStats::add(s->dns_block, 1); break;
    }
    if (cache_hit) DashboardStats::add(s->dns_cache_hits, 1);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    // Cache hits add their time too, so the total covers the queries of all three routes. A query
    // under 1 us adds 0.
    DashboardStats::add(s->dns_time_us_total, static_cast<std::uint64_t>(us));
}

void record_reconnect() {
    if (auto* s = slot()) DashboardStats::add(s->reconnects, 1);
}

void record_handshake_ok(std::chrono::nanoseconds elapsed) {
    auto* s = slot();
    if (!s) return;
    DashboardStats::add(s->handshakes_ok, 1);
    s->push_rtt_sample(unix_now(), elapsed);
}

void record_handshake_fail() {
    if (auto* s = slot()) DashboardStats::add(s->handshakes_fail, 1);
}

}  // namespace nolt::metrics
