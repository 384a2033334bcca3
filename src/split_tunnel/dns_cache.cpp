#include "split_tunnel/dns_cache.hpp"

#include "common/log.hpp"
#include "common/untrusted.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace nolt::split_tunnel {
NOLT_LOG_TARGET("nolt_split_tunnel::dns_cache");

namespace {

namespace ip = boost::asio::ip;
constexpr auto kNegativeTtl = std::chrono::seconds(30);
constexpr auto kCleanupPeriod = std::chrono::seconds(300);
std::atomic<std::uint16_t> g_transaction_id{1};

long long whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Waits for a datagram from `from` until the deadline; others are discarded.
// 0: received (n set), 1: timed out, 2: receive error (ec set).
awaitable<int> receive_from(ip::udp::socket& sock, const UdpEndpoint& from, std::span<std::uint8_t> buf,
                            Clock::time_point deadline, std::size_t& n, ErrorCode& ec) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        ip::udp::endpoint sender;
        asio::steady_timer timer(sock.get_executor(), deadline);
        auto result = co_await (sock.async_receive_from(asio::buffer(buf.data(), buf.size()), sender,
                                                        asio::as_tuple(use_awaitable)) ||
                                timer.async_wait(asio::as_tuple(use_awaitable)));
        if (result.index() == 1) co_return 1;
        auto [err, got] = std::get<0>(result);
        if (err) {
            ec = err;
            co_return 2;
        }
        if (sender != from) continue;
        n = got;
        co_return 0;
    }
}

awaitable<std::pair<ErrorCode, std::vector<IpAddress>>> os_lookup(std::string host, std::uint16_t port) {
    ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(use_awaitable));
    std::vector<IpAddress> out;
    if (!ec)
        for (const auto& r : results) out.push_back(r.endpoint().address());
    co_return std::pair{ec, std::move(out)};
}

}  // namespace

Result<ip::udp::socket> open_udp_for(const Executor& ex, const UdpEndpoint& nameserver) {
    ip::udp::socket sock(ex);
    ErrorCode ec;
    const ip::udp::endpoint local(nameserver.address().is_v6() ? ip::udp::v6() : ip::udp::v4(), 0);
    sock.open(local.protocol(), ec);
    if (!ec) sock.bind(local, ec);
    if (ec) return fail(Error(ec.message()));
    return Result<ip::udp::socket>(std::move(sock));
}

std::uint16_t next_transaction_id() { return g_transaction_id.fetch_add(1); }

std::string format_endpoint(const UdpEndpoint& e) {
    if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

std::string format_endpoints(const std::vector<UdpEndpoint>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += format_endpoint(list[i]);
    }
    return out + "]";
}

std::vector<UdpEndpoint> build_nameserver_list(std::vector<UdpEndpoint> configured) {
    if (configured.empty()) return configured;
    for (const char* last_resort : {"1.1.1.1", "8.8.8.8"}) {
        const UdpEndpoint e(ip::make_address(last_resort), 53);
        if (std::find(configured.begin(), configured.end(), e) == configured.end()) configured.push_back(e);
    }
    return configured;
}

awaitable<Result<DnsAnswer>> query_nameserver(UdpEndpoint nameserver, std::string name, ExchangeTimings timings) {
    auto ex = co_await asio::this_coro::executor;
    std::string last_error;
    for (int attempt = 0; attempt < timings.attempts; ++attempt) {
        if (attempt != 0) co_await sleep_for(timings.pause_unit * attempt);
        auto opened = open_udp_for(ex, nameserver);
        if (!opened) co_return fail(std::move(opened).error());
        auto& sock = *opened;
        const std::uint16_t id = next_transaction_id();
        NOLT_CO_TRY(auto query, build_dns_a_query(name, id));
        auto [send_ec, sent] = co_await sock.async_send_to(asio::buffer(query), nameserver, asio::as_tuple(use_awaitable));
        (void)sent;
        if (send_ec) {
            last_error = fmt::format("send failed: {}", send_ec.message());
            continue;
        }
        std::array<std::uint8_t, 512> buf{};
        std::size_t n = 0;
        ErrorCode recv_ec;
        const int got = co_await receive_from(sock, nameserver, buf, Clock::now() + timings.reply_wait, n, recv_ec);
        if (got == 1) {
            last_error = fmt::format("timeout ({}s)", whole_seconds(timings.reply_wait));
            continue;
        }
        if (got == 2) {
            last_error = fmt::format("recv error: {}", recv_ec.message());
            continue;
        }
        co_return parse_dns_a_response(std::span<const std::uint8_t>(buf.data(), n), id);
    }
    co_return fail(make_error("Nameserver {} failed after {} attempts \u2014 last: {}", format_endpoint(nameserver),
                              timings.attempts, last_error));
}

DnsResolver::DnsResolver(bool cache_enabled, std::uint64_t ttl_secs, std::size_t max_entries, bool ipv6_enabled,
                         bool prefer_ipv4, std::vector<UdpEndpoint> nameservers)
    : ttl_(std::chrono::seconds(ttl_secs)),
      max_entries_(max_entries),
      cache_enabled_(cache_enabled),
      ipv6_enabled_(ipv6_enabled),
      prefer_ipv4_(prefer_ipv4) {
    if (!nameservers.empty()) NOLT_INFO("DnsResolver using custom nameservers: {}", format_endpoints(nameservers));
    nameservers_ = build_nameserver_list(std::move(nameservers));
}

void DnsResolver::start_cleanup(const std::shared_ptr<DnsResolver>& self, Executor ex) {
    if (self->cleanup_started_.exchange(true)) return;
    auto loop = [](std::shared_ptr<DnsResolver> r) -> awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto next = Clock::now();
        for (;;) {
            timer.expires_at(next);
            co_await timer.async_wait(use_awaitable);
            next += kCleanupPeriod;
            if (!r->cache_enabled_) continue;
            const std::size_t removed = r->sweep_expired();
            if (removed > 0) NOLT_DEBUG("DNS cache cleanup: removed {} expired entries", removed);
        }
    };
    spawn(std::move(ex), loop(self), "dns_cache_cleanup_loop");
}

bool DnsResolver::fresh(const DnsCacheEntry& e, Clock::time_point now) const {
    const auto elapsed = now > e.inserted_at ? now - e.inserted_at : Clock::duration::zero();
    return elapsed < e.ttl;
}

std::size_t DnsResolver::sweep_expired() {
    std::unique_lock lock(mu_);
    const auto now = now_();
    return std::erase_if(cache_, [&](const auto& kv) { return !fresh(kv.second, now); });
}

std::size_t DnsResolver::cache_size() const {
    std::shared_lock lock(mu_);
    return cache_.size();
}

std::vector<UdpEndpoint> DnsResolver::ordered(std::vector<UdpEndpoint> list) const {
    if (prefer_ipv4_)
        std::stable_sort(list.begin(), list.end(), [](const UdpEndpoint& a, const UdpEndpoint& b) {
            return a.address().is_v4() && !b.address().is_v4();
        });
    return list;
}

awaitable<Result<std::vector<UdpEndpoint>>> DnsResolver::resolve(std::string host, std::uint16_t port) {
    // An address is its own answer: asking nameservers for it would only stall the caller
    // on a silent server and tell DNS where the connection goes.
    if (auto literal = address_literal(host)) co_return std::vector<UdpEndpoint>{UdpEndpoint(*literal, port)};
    if (cache_enabled_) {
        std::optional<DnsCacheEntry> hit;
        {
            std::shared_lock lock(mu_);
            if (auto it = cache_.find(host); it != cache_.end() && fresh(it->second, now_())) hit = it->second;
        }
        if (hit && hit->negative) {
            NOLT_DEBUG("DNS negative cache hit for {} (recently failed)", untrusted(host));
            const auto elapsed = std::max(now_() - hit->inserted_at, Clock::duration::zero());
            co_return fail(make_error("DNS lookup failed for {}: cached failure (TTL {}s remaining)", untrusted(host),
                                      whole_seconds(hit->ttl) - whole_seconds(elapsed)));
        }
        if (hit && !hit->addresses.empty()) {
            std::vector<UdpEndpoint> out;
            for (const auto& a : hit->addresses) out.emplace_back(a, port);
            NOLT_DEBUG("DNS cache hit for {} ({} addresses)", untrusted(host), out.size());
            co_return ordered(std::move(out));
        }
    }
    if (!nameservers_.empty()) {
        for (const auto& ns : nameservers_) {
            auto answer = co_await query_nameserver(ns, host, timings_);
            if (!answer) {
                NOLT_DEBUG("Nameserver {} failed for {}: {}", format_endpoint(ns), untrusted(host), untrusted(answer.error().one_line()));
                continue;
            }
            NOLT_DEBUG("DNS resolved {} via {} ({} addresses, TTL {}s)", untrusted(host), format_endpoint(ns),
                       answer->addresses.size(), answer->ttl);
            std::vector<UdpEndpoint> out;
            for (const auto& a : answer->addresses) out.emplace_back(a, port);
            insert_resolved(host, answer->addresses, std::chrono::seconds(answer->ttl));
            co_return ordered(std::move(out));
        }
        NOLT_DEBUG("All nameservers (including last-resort) failed for {}, falling back to system resolver", untrusted(host));
    }
    NOLT_DEBUG("DNS cache miss for {}, performing lookup", untrusted(host));
    std::pair<ErrorCode, std::vector<IpAddress>> looked_up;
    if (system_lookup_) looked_up = co_await system_lookup_(host, port);
    else looked_up = co_await os_lookup(host, port);
    auto& [ec, found] = looked_up;
    if (ec) {
        NOLT_WARN("DNS lookup failed for {}: {}", untrusted(host), ec.message());
        insert_negative(host);
        co_return fail(make_error("DNS lookup failed for {}: {}", untrusted(host), ec.message()));
    }
    std::vector<UdpEndpoint> out;
    for (const auto& a : found) out.emplace_back(a, port);
    if (!ipv6_enabled_) {
        const std::size_t removed = std::erase_if(out, [](const UdpEndpoint& e) { return e.address().is_v6(); });
        if (removed > 0) NOLT_DEBUG("Filtered {} IPv6 addresses for {}", removed, untrusted(host));
    }
    if (out.empty()) {
        insert_negative(host);
        co_return fail(make_error("No addresses found for {}", untrusted(host)));
    }
    std::vector<IpAddress> addrs;
    for (const auto& e : out) addrs.push_back(e.address());
    insert_resolved(host, std::move(addrs), std::nullopt);
    co_return ordered(std::move(out));
}

std::optional<std::vector<IpAddress>> DnsResolver::lookup_cached(const std::string& host) const {
    std::optional<std::vector<IpAddress>> out;
    visit_cached(host, [&](std::span<const IpAddress> addresses, std::uint32_t) {
        out.emplace(addresses.begin(), addresses.end());
    });
    if (out) NOLT_DEBUG("DNS cache hit for {} ({} addresses)", untrusted(host), out->size());
    return out;
}

std::optional<std::uint32_t> DnsResolver::remaining_ttl(const std::string& host) const {
    if (!cache_enabled_) return std::nullopt;
    std::shared_lock lock(mu_);
    auto it = cache_.find(host);
    if (it == cache_.end() || it->second.negative) return std::nullopt;
    const std::uint32_t left = seconds_left(it->second, now_());
    if (left == 0) return std::nullopt;
    return left;
}

std::uint32_t DnsResolver::seconds_left(const DnsCacheEntry& e, Clock::time_point now) {
    const auto elapsed = std::max(now - e.inserted_at, Clock::duration::zero());
    if (elapsed >= e.ttl) return 0;
    const auto left = whole_seconds(e.ttl - elapsed);
    if (left <= 0) return 0;
    return static_cast<std::uint32_t>(std::min<long long>(left, std::numeric_limits<std::uint32_t>::max()));
}

void DnsResolver::insert(const std::string& host, std::vector<IpAddress> addresses, Clock::duration ttl) {
    insert_entry(host, DnsCacheEntry{std::move(addresses), now_(), ttl, false});
}

void DnsResolver::insert_resolved(const std::string& host, std::vector<IpAddress> addresses,
                                  std::optional<Clock::duration> ttl) {
    insert_entry(host, DnsCacheEntry{std::move(addresses), now_(), ttl.value_or(ttl_), false});
}

void DnsResolver::insert_negative(const std::string& host) {
    insert_entry(host, DnsCacheEntry{{}, now_(), kNegativeTtl, true});
}

void DnsResolver::insert_entry(const std::string& host, DnsCacheEntry entry) {
    // A cache of no entries holds nothing.
    if (!cache_enabled_ || max_entries_ == 0) return;
    std::unique_lock lock(mu_);
    evict_for_insert();
    cache_.insert_or_assign(host, std::move(entry));
}

void DnsResolver::evict_for_insert() {
    if (cache_.size() < max_entries_) return;
    const auto now = now_();
    std::erase_if(cache_, [&](const auto& kv) { return !fresh(kv.second, now); });
    if (cache_.size() < max_entries_) return;
    std::vector<std::pair<Clock::time_point, const std::string*>> order;
    order.reserve(cache_.size());
    for (const auto& [host, e] : cache_) order.emplace_back(e.inserted_at, &host);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t remove = cache_.size() - (max_entries_ - 1);
    std::vector<std::string> victims;
    for (std::size_t i = 0; i < remove; ++i) victims.push_back(*order[i].second);
    for (const auto& v : victims) cache_.erase(v);
}

}  // namespace nolt::split_tunnel
