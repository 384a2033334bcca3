#include "client/dashboard/stats_json.hpp"

namespace nolt::dashboard {

using metrics::DashboardStats;

nlohmann::json bucket_to_json(const metrics::Bucket& b) {
    // nlohmann::json keeps object members sorted by key, which is the order the
    // document promises.
    return nlohmann::json{{"ts", b.ts},
                          {"bytes_up", b.bytes_up},
                          {"bytes_down", b.bytes_down},
                          {"conns_accepted", b.conns_accepted},
                          {"conns_active", b.conns_active},
                          {"dns_tunnel", b.dns_tunnel},
                          {"dns_bypass", b.dns_bypass},
                          {"dns_block", b.dns_block},
                          {"handshakes_ok", b.handshakes_ok},
                          {"handshakes_fail", b.handshakes_fail},
                          {"reconnects", b.reconnects}};
}

std::string render_stats_json(const DashboardStats& stats, std::uint64_t now) {
    const std::uint64_t started = DashboardStats::load(stats.started_at);
    const std::uint64_t uptime = now >= started ? now - started : 0;
    const std::uint64_t cutoff = now >= kJsonWindowSecs ? now - kJsonWindowSecs : 0;
    auto buckets = nlohmann::json::array();
    for (const auto& b : stats.buckets_since(cutoff)) buckets.push_back(bucket_to_json(b));
    nlohmann::json counters{{"bytes_up", DashboardStats::load(stats.bytes_up)},
                            {"bytes_down", DashboardStats::load(stats.bytes_down)},
                            {"conns_accepted", DashboardStats::load(stats.conns_accepted)},
                            {"conns_completed", DashboardStats::load(stats.conns_completed)},
                            {"conns_tunneled", DashboardStats::load(stats.conns_tunneled)},
                            {"conns_bypassed", DashboardStats::load(stats.conns_bypassed)},
                            {"conns_blocked", DashboardStats::load(stats.conns_blocked)},
                            {"dns_tunnel", DashboardStats::load(stats.dns_tunnel)},
                            {"dns_bypass", DashboardStats::load(stats.dns_bypass)},
                            {"dns_block", DashboardStats::load(stats.dns_block)},
                            {"dns_cache_hits", DashboardStats::load(stats.dns_cache_hits)},
                            {"handshakes_ok", DashboardStats::load(stats.handshakes_ok)},
                            {"handshakes_fail", DashboardStats::load(stats.handshakes_fail)},
                            {"reconnects", DashboardStats::load(stats.reconnects)}};
    nlohmann::json doc;
    doc["uptime_secs"] = uptime;
    doc["counters"] = std::move(counters);
    doc["bucket_secs"] = kBucketSecs;
    doc["buckets"] = std::move(buckets);
    return doc.dump();
}

}  // namespace nolt::dashboard
