#include "client/dashboard/stats_json.hpp"

#include "client/metrics/counters_record.hpp"

namespace nolt::dashboard {

using metrics::DashboardStats;

// nlohmann::json keeps object members sorted by key, which is the order the document
// promises; the names come from the record tables.
nlohmann::json bucket_to_json(const metrics::Bucket& b) {
    auto j = nlohmann::json::object();
    record::for_each_field(b, [&](std::string_view name, const auto& value) { j[std::string(name)] = value; });
    return j;
}

std::string render_stats_json(const DashboardStats& stats, std::uint64_t now) {
    const std::uint64_t started = DashboardStats::load(stats.started_at);
    const std::uint64_t uptime = now >= started ? now - started : 0;
    const std::uint64_t cutoff = now >= kJsonWindowSecs ? now - kJsonWindowSecs : 0;
    auto buckets = nlohmann::json::array();
    for (const auto& b : stats.buckets_since(cutoff)) buckets.push_back(bucket_to_json(b));
    auto counters = nlohmann::json::object();
    record::for_each_field(stats, [&](std::string_view name, const std::atomic<std::uint64_t>& counter) {
        counters[std::string(name)] = DashboardStats::load(counter);
    });
    nlohmann::json doc;
    doc["uptime_secs"] = uptime;
    doc["counters"] = std::move(counters);
    doc["bucket_secs"] = kBucketSecs;
    doc["buckets"] = std::move(buckets);
    return doc.dump();
}

}  // namespace nolt::dashboard
