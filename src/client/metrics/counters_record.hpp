#pragma once
// The record tables of the dashboard's counters and buckets: the names the JSON
// document shows, and, from the names, which counter each sampled field comes from.
#include "client/metrics/counters.hpp"
#include "common/record.hpp"

namespace nolt::metrics {

inline constexpr auto describe_record(record::type_tag<Bucket>) {
    using T = Bucket;
    using record::field;
    return record::define_record<T>("Bucket", field("ts", &T::ts), field("bytes_up", &T::bytes_up),
                                    field("bytes_down", &T::bytes_down), field("conns_accepted", &T::conns_accepted),
                                    field("conns_active", &T::conns_active), field("dns_tunnel", &T::dns_tunnel),
                                    field("dns_bypass", &T::dns_bypass), field("dns_block", &T::dns_block),
                                    field("handshakes_ok", &T::handshakes_ok),
                                    field("handshakes_fail", &T::handshakes_fail), field("reconnects", &T::reconnects));
}

inline constexpr auto describe_record(record::type_tag<CounterSnapshot>) {
    using T = CounterSnapshot;
    using record::field;
    return record::define_record<T>(
        "CounterSnapshot", field("bytes_up", &T::bytes_up), field("bytes_down", &T::bytes_down),
        field("conns_accepted", &T::conns_accepted), field("conns_completed", &T::conns_completed),
        field("dns_tunnel", &T::dns_tunnel), field("dns_bypass", &T::dns_bypass), field("dns_block", &T::dns_block),
        field("handshakes_ok", &T::handshakes_ok), field("handshakes_fail", &T::handshakes_fail),
        field("reconnects", &T::reconnects));
}

// The counters the JSON document shows. dns_time_us_total is counted but never shown.
inline constexpr auto describe_record(record::type_tag<DashboardStats>) {
    using T = DashboardStats;
    using record::field;
    return record::define_record<T>(
        "DashboardStats", field("bytes_up", &T::bytes_up), field("bytes_down", &T::bytes_down),
        field("conns_accepted", &T::conns_accepted), field("conns_completed", &T::conns_completed),
        field("conns_tunneled", &T::conns_tunneled), field("conns_bypassed", &T::conns_bypassed),
        field("conns_blocked", &T::conns_blocked), field("dns_tunnel", &T::dns_tunnel),
        field("dns_bypass", &T::dns_bypass), field("dns_block", &T::dns_block),
        field("dns_cache_hits", &T::dns_cache_hits), field("handshakes_ok", &T::handshakes_ok),
        field("handshakes_fail", &T::handshakes_fail), field("reconnects", &T::reconnects));
}

// What the sampler snapshots: each snapshot field from the counter of its name.
inline constexpr auto kSnapshotCounters =
    record::fields_by_name<DashboardStats, std::atomic<std::uint64_t>, CounterSnapshot, std::uint64_t>();
static_assert(kSnapshotCounters.size() == 10);

// The bucket fields that carry per-interval amounts, each the difference of the snapshot
// field of its name. conns_active is a level and ts a time, so neither is here; they are
// what sampling and merging treat on their own.
inline constexpr auto kBucketDeltas = record::fields_by_name<CounterSnapshot, std::uint64_t, Bucket, std::uint64_t>();
static_assert(kBucketDeltas.size() == 9);

}  // namespace nolt::metrics
