/*
 * Describes the statistics history to the record reader and writer: a codec for deques and a field
 * table for each of the two stats types. The JSON functions of the history work through these
 * tables, so the key names and their order here are the file's format.
 */
#pragma once
// The record tables of the statistics history file.
#include "client/metrics/snapshot_record.hpp"
#include "client/stats/stats.hpp"
#include "common/record.hpp"

#include <deque>

namespace nolt::record {

// A deque reads and writes as a JSON array, like a vector.
template <typename X>
struct Codec<std::deque<X>> {
    static std::string expected() { return "a sequence"; }
    static ReadStatus read(const Value& v, std::deque<X>& out) {
        // Read into a vector first, so the vector codec's rules and errors apply and a failed read
        // leaves out untouched.
        std::vector<X> items;
        auto st = Codec<std::vector<X>>::read(v, items);
        if (!st) return st;
        out.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        return {};
    }
    static void write(JsonWriter& w, const std::deque<X>& v) {
        w.begin_array();
        // Front to back, so the file lists the oldest entry first.
        for (const auto& x : v) Codec<X>::write(w, x);
        w.end_array();
    }
};

}  // namespace nolt::record

namespace nolt::stats {

inline auto describe_record(record::type_tag<StatsEntry>) {
    using T = StatsEntry;
    using record::field;
    using record::required;
    return record::define_record<T>("StatsEntry", field("timestamp_secs", &T::timestamp_secs, required),
                                    field("snapshot", &T::snapshot, required));
}

// Files already written carry these key names, so renaming one changes what can be read back.
inline auto describe_record(record::type_tag<StatsHistory>) {
    using T = StatsHistory;
    using record::field;
    using record::required;
    return record::define_record<T>("StatsHistory", field("entries", &T::entries, required),
                                    field("max_size", &T::max_size, required),
                                    field("collection_interval_secs", &T::collection_interval_secs, required));
}

}  // namespace nolt::stats
