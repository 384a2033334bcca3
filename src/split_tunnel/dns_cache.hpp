#pragma once
// The caching resolver: A queries over UDP to the configured nameservers, one after the
// other, then the system's name lookup; answers cached with their TTL, failures of the
// system lookup for 30 s. The cache lock is never held across a wait.
#include "common/async.hpp"
#include "common/result.hpp"
#include "split_tunnel/dns_wire.hpp"
#include "split_tunnel/network.hpp"
#include "split_tunnel/text.hpp"

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nolt::split_tunnel {

using UdpEndpoint = boost::asio::ip::udp::endpoint;
using Clock = std::chrono::steady_clock;

struct DnsCacheEntry {
    std::vector<IpAddress> addresses;  // empty for a remembered failure
    Clock::time_point inserted_at;
    Clock::duration ttl{};
    bool negative = false;
};

// Timing of one nameserver exchange: attempts, the pause before attempt n (unit × n) and
// the wait for each reply.
struct ExchangeTimings {
    int attempts = 3;
    std::chrono::milliseconds pause_unit{200};
    std::chrono::milliseconds reply_wait{3000};
};

// The next id of the process-wide transaction counter (1, 2, ..., 65535, 0, ...).
std::uint16_t next_transaction_id();

// A UDP socket bound to the wildcard address of the nameserver's family, any port: an
// IPv4 wildcard socket could never reach an IPv6 nameserver.
Result<boost::asio::ip::udp::socket> open_udp_for(const Executor& ex, const UdpEndpoint& nameserver);

// One nameserver, with retries. The socket binds the nameserver's address family.
awaitable<Result<DnsAnswer>> query_nameserver(UdpEndpoint nameserver, std::string name, ExchangeTimings timings);
inline awaitable<Result<DnsAnswer>> query_nameserver(UdpEndpoint nameserver, std::string name) {
    return query_nameserver(nameserver, std::move(name), ExchangeTimings{});
}

// The list given, then 1.1.1.1:53 and 8.8.8.8:53 unless present; empty stays empty.
std::vector<UdpEndpoint> build_nameserver_list(std::vector<UdpEndpoint> configured);
// "[a:53, [b::1]:53]"
std::string format_endpoints(const std::vector<UdpEndpoint>& list);
std::string format_endpoint(const UdpEndpoint& e);

class DnsResolver : public std::enable_shared_from_this<DnsResolver> {
public:
    DnsResolver(bool cache_enabled, std::uint64_t ttl_secs, std::size_t max_entries, bool ipv6_enabled,
                bool prefer_ipv4, std::vector<UdpEndpoint> nameservers);

    // Starts the 300 s sweep once per resolver, whatever the number of calls.
    static void start_cleanup(const std::shared_ptr<DnsResolver>& self, Executor ex);

    // A host that is an address text (see address_literal) is its own answer: no
    // nameserver, no system lookup, no cache entry.
    awaitable<Result<std::vector<UdpEndpoint>>> resolve(std::string host, std::uint16_t port);
    // A copy of a fresh, positive, non-empty entry, in stored order.
    std::optional<std::vector<IpAddress>> lookup_cached(const std::string& host) const;
    // Whole seconds left on a positive entry; none when 0 or absent.
    std::optional<std::uint32_t> remaining_ttl(const std::string& host) const;
    // On a fresh, positive, non-empty entry, f(its addresses, whole seconds left or 0),
    // called under the read lock and copying nothing: the one lock and lookup of an answer
    // served straight from the cache. False when there is no such entry.
    template <typename F>
    bool visit_cached(std::string_view host, F&& f) const {
        if (!cache_enabled_) return false;
        std::shared_lock lock(mu_);
        const auto it = cache_.find(host);
        if (it == cache_.end() || it->second.negative || it->second.addresses.empty()) return false;
        const auto now = now_();
        if (!fresh(it->second, now)) return false;
        f(std::span<const IpAddress>(it->second.addresses), seconds_left(it->second, now));
        return true;
    }
    void insert(const std::string& host, std::vector<IpAddress> addresses, Clock::duration ttl);

    // Removes expired entries; the number removed.
    std::size_t sweep_expired();

    const std::vector<UdpEndpoint>& nameservers() const { return nameservers_; }
    std::size_t cache_size() const;

    // The operating system's lookup of "host:port": its error, or its addresses in order.
    using SystemLookup = std::function<awaitable<std::pair<ErrorCode, std::vector<IpAddress>>>(std::string, std::uint16_t)>;

    // Test seams: the clock, the exchange timings and the system lookup.
    void set_system_lookup(SystemLookup lookup) { system_lookup_ = std::move(lookup); }
    // Replaces the final list (no last-resort servers added), so tests stay on loopback.
    void replace_nameservers(std::vector<UdpEndpoint> list) { nameservers_ = std::move(list); }
    void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
    void set_exchange_timings(ExchangeTimings t) { timings_ = t; }

private:
    void insert_entry(const std::string& host, DnsCacheEntry entry);
    void insert_resolved(const std::string& host, std::vector<IpAddress> addresses, std::optional<Clock::duration> ttl);
    void insert_negative(const std::string& host);
    void evict_for_insert();  // caller holds the write lock
    std::vector<UdpEndpoint> ordered(std::vector<UdpEndpoint> list) const;
    bool fresh(const DnsCacheEntry& e, Clock::time_point now) const;
    // Whole seconds of the entry's TTL left at `now` (0 when under one or past).
    static std::uint32_t seconds_left(const DnsCacheEntry& e, Clock::time_point now);

    std::vector<UdpEndpoint> nameservers_;
    Clock::duration ttl_;
    std::size_t max_entries_;
    bool cache_enabled_;
    bool ipv6_enabled_;
    bool prefer_ipv4_;
    std::atomic<bool> cleanup_started_{false};
    ExchangeTimings timings_;
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
    SystemLookup system_lookup_;

    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, DnsCacheEntry, StringHash, std::equal_to<>> cache_;
};

}  // namespace nolt::split_tunnel
