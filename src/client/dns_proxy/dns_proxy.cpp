#include "client/dns_proxy/dns_proxy.hpp"

#include "client/dns_proxy/dns_message.hpp"
#include "client/metrics/counters.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"
#include "split_tunnel/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

namespace nolt::client {
NOLT_LOG_TARGET("nolt::dns_proxy");

namespace {

namespace ip = boost::asio::ip;
using split_tunnel::RouteDecision;
using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// Lower case, no trailing dot, into `out` (its room kept).
void host_key_into(std::string_view name, std::string& out) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    out.assign(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
}

std::string host_key(std::string_view name) {
    std::string out;
    host_key_into(name, out);
    return out;
}

// A cached answer to an A question, built in `out`; false on a miss.
bool cached_a_answer(const DnsProxy& proxy, std::span<const std::uint8_t> query, std::uint16_t id,
                     std::string_view name, Bytes& out) {
    // Less than a second left reads as no time: the reply floor applies.
    return proxy.dns_resolver->visit_cached(name, [&](std::span<const split_tunnel::IpAddress> addresses,
                                                      std::uint32_t seconds_left) {
        build_a_response_into(out, query, id, addresses, seconds_left);
    });
}

std::string show(const UdpEndpoint& e) { return split_tunnel::format_endpoint(e); }

// One nameserver, with retries. Only a datagram from the nameserver that answers this
// very query (id and question) is taken; anything else is dropped while waiting.
awaitable<Result<Bytes>> forward_to_nameserver(UdpEndpoint ns, const Bytes& query, split_tunnel::ExchangeTimings t) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    std::string last_error;
    for (int attempt = 0; attempt < t.attempts; ++attempt) {
        if (attempt != 0) co_await sleep_for(t.pause_unit * attempt);
        auto opened = split_tunnel::open_udp_for(ex, ns);
        if (!opened) co_return fail(std::move(opened).error().context("Failed to bind UDP socket for DNS forward"));
        auto& sock = *opened;
        auto [send_ec, sent] = co_await sock.async_send_to(asio::buffer(query), ns, asio::as_tuple(use_awaitable));
        (void)sent;
        if (send_ec) {
            last_error = fmt::format("send failed: {}", send_ec.message());
            continue;
        }
        Bytes buf(65535);
        const auto deadline = SteadyClock::now() + t.reply_wait;
        for (;;) {
            asio::steady_timer timer(ex, deadline);
            ip::udp::endpoint from;
            auto r = co_await (sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(use_awaitable)));
            if (r.index() == 1) {
                last_error = fmt::format("timeout ({}s)", std::chrono::duration_cast<std::chrono::seconds>(t.reply_wait).count());
                break;
            }
            auto [rec_ec, n] = std::get<0>(r);
            if (rec_ec) {
                last_error = fmt::format("recv error: {}", rec_ec.message());
                break;
            }
            const std::span<const std::uint8_t> reply(buf.data(), n);
            if (from != ns || !reply_matches_query(query, reply)) continue;
            co_return Bytes(reply.begin(), reply.end());
        }
    }
    co_return fail(make_error("Nameserver {} failed after {} attempts \u2014 last: {}", show(ns), t.attempts, last_error));
}

awaitable<Result<Bytes>> forward_bypass_query(const Bytes& query, std::uint16_t id, const std::string& name,
                                              const std::vector<UdpEndpoint>& nameservers, split_tunnel::ExchangeTimings t) {
    if (nameservers.empty()) co_return fail(Error("No public nameservers configured for bypass domain resolution"));
    auto r = co_await forward_to_nameservers(query, id, nameservers, t);
    if (!r) NOLT_WARN("DNS proxy: UDP forward failed for bypass domain {}: {}", untrusted(name), untrusted(r.error().one_line()));
    co_return r;
}

void send_reply(ip::udp::socket& sock, const Bytes& reply, const UdpEndpoint& client, const char* what) {
    ErrorCode ec;
    sock.send_to(asio::buffer(reply), client, 0, ec);
    if (ec) {
        if (std::string_view(what) == "aaaa") NOLT_DEBUG("DNS proxy: failed to send AAAA NODATA to {}: {}", show(client), ec.message());
        else if (std::string_view(what) == "cached") NOLT_DEBUG("DNS proxy: failed to send cached response to {}: {}", show(client), ec.message());
        else NOLT_DEBUG("DNS proxy: failed to send response to {}: {}", show(client), ec.message());
    }
}

awaitable<void> handle_dns_query(std::shared_ptr<DnsProxy> proxy, std::shared_ptr<ip::udp::socket> sock, Bytes datagram,
                                 UdpEndpoint client, std::uint64_t query_id, DnsQueryChannel::Sender tx) {
    if (is_dns_response(datagram)) {
        // Answering an answer would let two resolvers pointed at each other bounce one
        // datagram for ever; a stray reply is no question and gets nothing back.
        NOLT_DEBUG("DNS proxy: dropping a response (QR set) from {}", show(client));
        co_return;
    }
    auto parsed = parse_dns_query(datagram);
    if (!parsed) {
        NOLT_WARN("DNS proxy: failed to parse query from {}: {}", show(client), untrusted(parsed.error().one_line()));
        co_return;
    }
    const auto started = SteadyClock::now();
    auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - started); };
    const auto& [id, name, qtype] = *parsed;
    NOLT_DEBUG("DNS query from {}: {} (type={})", show(client), untrusted(name), qtype);

    RouteDecision route;
    if (proxy->server_hosts->contains(host_key(name))) {
        NOLT_DEBUG("DNS proxy: {} is a VPN server host, resolving locally", untrusted(name));
        route = RouteDecision::Bypass;
    } else {
        route = co_await proxy->split_tunnel->decide_host(name);
    }

    Bytes reply;
    if (route == RouteDecision::Bypass) {
        NOLT_DEBUG("DNS proxy: resolving {} locally (bypass)", untrusted(name));
        auto r = co_await forward_bypass_query(datagram, id, name, proxy->public_nameservers, proxy->timings.forward);
        if (r) {
            if (auto answer = split_tunnel::parse_dns_a_response(*r, id))
                proxy->dns_resolver->insert(name, std::move(answer->addresses), std::chrono::seconds(answer->ttl));
            reply = std::move(*r);
        } else {
            NOLT_WARN("DNS proxy: local resolution failed for {}: {}", untrusted(name), untrusted(r.error().one_line()));
            reply = build_servfail_response(datagram, id);
        }
        metrics::record_dns_query(1, false, elapsed());
    } else if (route == RouteDecision::Block) {
        NOLT_DEBUG("DNS proxy: blocking {} (ad/tracker)", untrusted(name));
        metrics::record_dns_query(2, false, elapsed());
        reply = build_nxdomain_response(datagram, id);
    } else if (qtype == 28) {
        core::DnsResponse empty;
        empty.ttl = 300;
        send_reply(*sock, build_a_response(datagram, id, empty), client, "aaaa");
        co_return;
    } else if (qtype == 1) {
        // Cached since the receive loop looked.
        if (cached_a_answer(*proxy, datagram, id, name, reply)) {
            NOLT_DEBUG("DNS proxy: cache hit for {}, skipping tunnel", untrusted(name));
            metrics::record_dns_query(0, true, elapsed());
            send_reply(*sock, reply, client, "cached");
            co_return;
        }
        const auto ex = co_await asio::this_coro::executor;
        auto one_shot = std::make_shared<TunnelReply>(ex, 1);
        if (!tx.send(TunnelDnsQuery{core::DnsQuery{query_id, name, 1}, one_shot})) co_return;
        tx.reset();
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(ex, proxy->timings.tunnel_answer_wait);
        auto got = co_await (one_shot->receive() || limit.async_wait(asio::as_tuple(use_awaitable)));
        one_shot->close();
        std::optional<core::DnsResponse> answer;
        if (got.index() == 0) {
            if (auto item = std::get<0>(std::move(got))) answer = std::move(*item);
        }
        reply = answer && answer->success ? build_a_response(datagram, id, *answer) : build_servfail_response(datagram, id);
        metrics::record_dns_query(0, false, elapsed());
    } else {
        NOLT_DEBUG("DNS proxy: resolving {} (type={}) locally (non-A/AAAA)", untrusted(name), qtype);
        auto r = co_await forward_bypass_query(datagram, id, name, proxy->public_nameservers, proxy->timings.forward);
        if (r) {
            reply = std::move(*r);
        } else {
            NOLT_WARN("DNS proxy: local resolution failed for {} (type={}): {}", untrusted(name), qtype, untrusted(r.error().one_line()));
            reply = build_servfail_response(datagram, id);
        }
        metrics::record_dns_query(1, false, elapsed());
    }
    send_reply(*sock, reply, client, "response");
}

}  // namespace

bool answer_from_cache(const DnsProxy& proxy, std::span<const std::uint8_t> datagram, CachedAnswerScratch& scratch) {
    if (is_dns_response(datagram) || !parse_dns_query_into(datagram, scratch.query) || scratch.query.qtype != 1)
        return false;
    const auto started = SteadyClock::now();
    const std::string_view name = scratch.query.name;
    host_key_into(name, scratch.host_key);
    if (proxy.server_hosts->contains(scratch.host_key)) return false;
    if (proxy.split_tunnel->decide_host_by_name(name) != RouteDecision::Tunnel) return false;
    if (!cached_a_answer(proxy, datagram, scratch.query.id, name, scratch.reply)) return false;
    NOLT_DEBUG("DNS proxy: cache hit for {}, skipping tunnel", untrusted(name));
    metrics::record_dns_query(0, true, std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - started));
    return true;
}

std::shared_ptr<DnsProxy> DnsProxy::create(UdpEndpoint listen_address, std::shared_ptr<const ServerTarget> server,
                                           std::shared_ptr<split_tunnel::SplitTunnel> split_tunnel,
                                           std::shared_ptr<split_tunnel::DnsResolver> resolver,
                                           std::vector<UdpEndpoint> nameservers, std::vector<std::string> extra_hosts) {
    auto p = std::make_shared<DnsProxy>();
    p->listen_address = listen_address;
    p->dns_path = dns_path_for(server->path);
    auto hosts = std::make_shared<std::set<std::string>>();
    hosts->insert(host_key(server->host));
    for (const auto& h : extra_hosts) hosts->insert(host_key(h));
    p->server_hosts = std::move(hosts);
    p->server = std::move(server);
    p->split_tunnel = std::move(split_tunnel);
    p->dns_resolver = std::move(resolver);
    p->public_nameservers = split_tunnel::build_nameserver_list(std::move(nameservers));
    return p;
}

awaitable<Result<Bytes>> forward_to_nameservers(Bytes query, std::uint16_t client_id, std::vector<UdpEndpoint> nameservers,
                                                split_tunnel::ExchangeTimings timings) {
    for (const auto& ns : nameservers) {
        auto r = co_await forward_to_nameserver(ns, query, timings);
        if (!r) {
            NOLT_DEBUG("Nameserver {} failed: {}", show(ns), r.error().one_line());
            continue;
        }
        (*r)[0] = std::uint8_t(client_id >> 8);
        (*r)[1] = std::uint8_t(client_id);
        co_return r;
    }
    co_return fail(Error("All public nameservers failed for UDP forward"));
}

awaitable<Status> DnsProxy::run(std::shared_ptr<DnsProxy> self) {
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<ip::udp::socket>(ex);
    ErrorCode ec;
    sock->open(self->listen_address.protocol(), ec);
    if (!ec) sock->bind(self->listen_address, ec);
    if (ec) co_return fail(Error(ec.message()).context(fmt::format("Failed to bind DNS proxy to {}", show(self->listen_address))));
    NOLT_INFO("DNS proxy listening on {}", show(self->listen_address));

    DnsQueryChannel channel(ex);
    spawn(ex, run_dns_transport(self, channel.receiver()), "dns_transport_task");
    auto tx = channel.sender();

    Bytes buf(65535);
    CachedAnswerScratch scratch;
    for (;;) {
        ip::udp::endpoint from;
        auto [rec_ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, asio::as_tuple(use_awaitable));
        if (rec_ec) {
            if (rec_ec == asio::error::connection_refused || rec_ec == asio::error::connection_reset ||
                rec_ec == asio::error::interrupted) {
                NOLT_DEBUG("DNS proxy: ignoring UDP peer error: {}", rec_ec.message());
                continue;
            }
            co_return fail(Error(rec_ec.message()));
        }
        // A cached answer goes back from here: no copy of the datagram, no task.
        if (answer_from_cache(*self, std::span<const std::uint8_t>(buf.data(), n), scratch)) {
            send_reply(*sock, scratch.reply, from, "cached");
            continue;
        }
        const std::uint64_t qid = self->query_id_counter.fetch_add(1, std::memory_order_relaxed);
        spawn(ex, handle_dns_query(self, sock, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), from, qid, tx),
              "handle_dns_query");
    }
}

}  // namespace nolt::client
