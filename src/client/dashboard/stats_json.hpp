#pragma once
// The document behind "/api/stats.json": uptime, the counter totals and the buckets
// of the last 30 minutes, compact, keys sorted.
#include "client/metrics/counters.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace nolt::dashboard {

inline constexpr std::uint64_t kBucketSecs = 5;
inline constexpr std::uint64_t kJsonWindowSecs = 1800;

nlohmann::json bucket_to_json(const metrics::Bucket& b);
std::string render_stats_json(const metrics::DashboardStats& stats, std::uint64_t now);

}  // namespace nolt::dashboard
