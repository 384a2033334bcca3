#pragma once
// The record tables of the dashboard's counters and buckets: the names the JSON
// document shows, and, from the names, which counter each sampled field comes from.
#include "client/metrics/counters.hpp"
#include "common/record.hpp"

namespace nolt::metrics {

#define NOLT_COUNTER_FIELD(name) , record::field(#name, &T::name)

inline constexpr auto describe_record(record::type_tag<Bucket>) {
    using T = Bucket;
    return record::define_record<T>("Bucket", record::field("ts", &T::ts) NOLT_SAMPLED_COUNTERS_HEAD(NOLT_COUNTER_FIELD),
                                    record::field("conns_active", &T::conns_active)
                                        NOLT_SAMPLED_COUNTERS_TAIL(NOLT_COUNTER_FIELD));
}

inline constexpr auto describe_record(record::type_tag<CounterSnapshot>) {
    using T = CounterSnapshot;
    return record::define_record<T>("CounterSnapshot" NOLT_SAMPLED_COUNTERS_HEAD(NOLT_COUNTER_FIELD),
                                    record::field("conns_completed", &T::conns_completed)
                                        NOLT_SAMPLED_COUNTERS_TAIL(NOLT_COUNTER_FIELD));
}

// The counters the JSON document shows. dns_time_us_total is counted but never shown.
inline constexpr auto describe_record(record::type_tag<DashboardStats>) {
    using T = DashboardStats;
    using record::field;
    return record::define_record<T>("DashboardStats" NOLT_SAMPLED_COUNTERS_HEAD(NOLT_COUNTER_FIELD),
                                    field("conns_completed", &T::conns_completed),
                                    field("conns_tunneled", &T::conns_tunneled),
                                    field("conns_bypassed", &T::conns_bypassed), field("conns_blocked", &T::conns_blocked),
                                    field("dns_cache_hits", &T::dns_cache_hits)
                                        NOLT_SAMPLED_COUNTERS_TAIL(NOLT_COUNTER_FIELD));
}

#undef NOLT_COUNTER_FIELD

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
