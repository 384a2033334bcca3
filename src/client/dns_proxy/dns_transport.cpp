// The DNS proxy's tunnel transport: one WebSocket and ratchet of its own to the default
// server, queries out as encrypted DnsQuery records, answers matched back by query id.
#include "client/dns_proxy/dns_proxy.hpp"
#include "client/transport/handshake.hpp"
#include "client/transport/websocket.hpp"
#include "client/transport/websocket_stream.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <random>
#include <unordered_map>

namespace nolt::client {
NOLT_LOG_TARGET("nolt::dns_proxy");

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Pending {
    std::string domain;
    SteadyClock::time_point sent_at;
    std::shared_ptr<TunnelReply> reply;
};
using PendingTable = std::unordered_map<std::uint64_t, Pending>;

// An absent value for every pending query. The reply is not closed after it: closing a
// queue drops what it holds, and the value must reach the waiting query.
void give_up_all(PendingTable& pending) {
    for (auto& [id, p] : pending) p.reply->try_send(std::nullopt);
    pending.clear();
}

// Closes every reply without a value (the query sees its channel closed).
void drop_all(PendingTable& pending) {
    for (auto& [id, p] : pending) p.reply->close();
    pending.clear();
}

struct Established {
    WebSocketConnection conn;
    core::RatchetState state;
};

}  // namespace

awaitable<Status> dns_transport_session(DnsProxy& proxy, Queue<TunnelDnsQuery>& queries) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    const auto& t = proxy.timings;

    // The connect alone is bounded; the handshake has its own two limits.
    std::optional<Established> est;
    {
        asio::steady_timer limit(ex, t.connect_limit);
        const ServerTarget& s = *proxy.server;
        auto ws = co_await (connect_websocket(s.host, s.port, proxy.dns_path, s.fingerprint, s.sni_hostname, s.resumption,
                                              std::nullopt) ||
                            limit.async_wait(asio::as_tuple(use_awaitable)));
        if (ws.index() == 1) co_return fail(Error("DNS proxy: WebSocket connect timed out (15s)"));
        auto opened = std::get<0>(std::move(ws));
        if (!opened) co_return fail(std::move(opened).error().context("DNS proxy: WebSocket connect failed"));
        auto conn = WebSocketConnection::spawn(std::move(*opened));
        static const ServerIdentityConfig no_policy{};
        auto state = co_await client_handshake(conn.incoming, conn.outgoing, *s.client_identity, *s.bundle, s.host,
                                               s.port, no_policy,
                                               HandshakeVariant::dns_tunnel());
        if (!state) co_return fail(std::move(state).error().context("DNS proxy: X3DH handshake failed"));
        est.emplace(Established{std::move(conn), std::move(*state)});
    }
    auto& conn = est->conn;
    auto& ratchet = est->state;
    // `est` going out of scope releases the connection, which ends its three tasks.
    NOLT_INFO("DNS proxy: connected to {}{}", proxy.server->host, proxy.dns_path);

    std::uint32_t stale = 0;
    while (auto q = queries.try_receive()) {
        q->reply->try_send(std::nullopt);
        ++stale;
    }
    if (stale >= 1) NOLT_WARN("DNS proxy: drained {} stale queries from disconnect buffer", stale);

    PendingTable pending;
    auto next_check = SteadyClock::now();
    std::minstd_rand rng(std::random_device{}());

    for (;;) {
        // A random first look keeps a steady stream on one side from starving the other.
        std::optional<TunnelDnsQuery> query;
        std::optional<WebSocketMessage> message;
        bool incoming_ended = false, queries_ended = false, tick = false, read_timeout = false;
        const bool check_enabled = !pending.empty();
        const int first = int(rng() % 3);
        for (int k = 0; k < 3 && !query && !message && !tick; ++k) {
            switch ((first + k) % 3) {
                case 0: query = queries.try_receive(); if (!query && !queries.is_open()) queries_ended = true; break;
                case 1: message = conn.incoming.try_receive(); break;
                case 2: tick = check_enabled && SteadyClock::now() >= next_check; break;
            }
            if (queries_ended) break;
        }
        if (!query && !message && !tick && !queries_ended) {
            asio::steady_timer read_limit(ex, t.read_limit);
            asio::steady_timer check(ex, check_enabled ? next_check : SteadyClock::time_point::max());
            auto r = co_await (queries.receive() || conn.incoming.receive() ||
                               read_limit.async_wait(asio::as_tuple(use_awaitable)) ||
                               check.async_wait(asio::as_tuple(use_awaitable)));
            switch (r.index()) {
                case 0: query = std::get<0>(std::move(r)); queries_ended = !query; break;
                case 1: message = std::get<1>(std::move(r)); incoming_ended = !message; break;
                case 2: read_timeout = true; break;
                case 3: tick = true; break;
            }
        }

        if (queries_ended) {
            drop_all(pending);
            co_return Status{};
        }
        if (query) {
            auto json = core::to_json(query->query);
            auto sealed = ratchet.encrypt(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                                          core::kPayloadDnsQuery);
            if (!sealed) {
                query->reply->close();
                drop_all(pending);
                co_return fail(make_error("DNS proxy: encrypt failed: {}", sealed.error().display()));
            }
            auto bytes = sealed->to_bytes();
            if (!bytes) {
                query->reply->close();
                drop_all(pending);
                co_return fail(std::move(bytes).error().context("DNS proxy: failed to serialize RatchetMessage"));
            }
            auto sent = co_await WebSocketConnection::send(conn.outgoing, WebSocketMessage::binary(std::move(*bytes)));
            if (!sent) {
                query->reply->close();
                drop_all(pending);
                co_return fail(std::move(sent).error().context("DNS proxy: failed to send query"));
            }
            const auto id = query->query.query_id;
            if (auto old = pending.find(id); old != pending.end()) old->second.reply->close();
            pending[id] = Pending{std::move(query->query.domain), SteadyClock::now(), std::move(query->reply)};
            continue;
        }
        if (incoming_ended || (message && message->kind == WebSocketMessage::Kind::Close)) {
            give_up_all(pending);
            co_return Status{};
        }
        if (message) {
            if (!message->is_binary()) continue;
            auto rm = core::RatchetMessage::from_bytes(message->data);
            if (!rm) {
                NOLT_WARN("DNS proxy: failed to parse RatchetMessage: {}", untrusted(rm.error().one_line()));
                continue;
            }
            auto plain = ratchet.decrypt(*rm);
            if (!plain) {
                NOLT_WARN("DNS proxy: decryption failed: {}", plain.error().display());
                continue;
            }
            auto response = core::parse_dns_response(*plain);
            if (!response) {
                NOLT_WARN("DNS proxy: failed to parse DnsResponse: {}", untrusted(response.error().one_line()));
                continue;
            }
            auto it = pending.find(response->query_id);
            if (it == pending.end()) continue;
            Pending entry = std::move(it->second);
            pending.erase(it);
            if (response->success) {
                std::vector<split_tunnel::IpAddress> addrs(response->ipv4_addrs.begin(), response->ipv4_addrs.end());
                proxy.dns_resolver->insert(entry.domain, std::move(addrs), std::chrono::seconds(response->ttl));
            }
            entry.reply->try_send(std::move(*response));
            continue;
        }
        if (read_timeout) {
            NOLT_WARN("DNS proxy: no WebSocket activity for 120s, forcing reconnect ({} pending queries)", pending.size());
            give_up_all(pending);
            co_return fail(Error("DNS proxy: WebSocket read timeout (120s)"));
        }
        if (tick) {
            const auto now = SteadyClock::now();
            // Late ticks are delayed, never fired in a burst.
            next_check = std::max(next_check + t.check_period, now);
            if (next_check <= now) next_check = now + t.check_period;
            SteadyClock::time_point earliest = SteadyClock::time_point::max();
            for (const auto& [id, p] : pending) earliest = std::min(earliest, p.sent_at);
            if (!pending.empty() && now - earliest >= t.pending_limit) {
                NOLT_WARN("DNS proxy: {} pending queries with no response for 10s, forcing reconnect", pending.size());
                give_up_all(pending);
                co_return fail(Error("DNS proxy: pending query timeout (10s)"));
            }
        }
        if (pending.empty()) next_check = SteadyClock::now();
    }
}

awaitable<void> run_dns_transport(std::shared_ptr<DnsProxy> proxy, std::shared_ptr<Queue<TunnelDnsQuery>> queries) {
    auto delay = proxy->timings.reconnect_first;
    for (;;) {
        auto r = co_await dns_transport_session(*proxy, *queries);
        if (r) {
            delay = proxy->timings.reconnect_first;
            NOLT_INFO("DNS proxy: WebSocket closed, reconnecting in {}s...", delay.count());
        } else {
            NOLT_WARN("DNS proxy: WebSocket error: {}, reconnecting in {}s...", untrusted(r.error().one_line()), delay.count());
        }
        co_await sleep_for(delay);
        delay = std::min(delay * 2, proxy->timings.reconnect_cap);
    }
}

}  // namespace nolt::client
