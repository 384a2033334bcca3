#include "client/proxy/http_proxy.hpp"

#include "client/config/server_url.hpp"
#include "client/metrics/counters.hpp"
#include "common/buffer_pool.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"
#include "common/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>

namespace nolt::client {

const HttpProxyOptions& default_http_proxy_options() {
    static const HttpProxyOptions options{};
    return options;
}

NOLT_LOG_TARGET("nolt::http_proxy")

namespace {

using asio::ip::tcp;
using metrics::record_bytes_down;
using metrics::record_bytes_up;
using namespace asio::experimental::awaitable_operators;

// Response head lines come from the destination and are relayed, not held; this only
// keeps one line from growing without end.
constexpr std::size_t kResponseLineMax = 64 * 1024;
// A flow's data frame carries one chunk of this size, as the connection relays send.
constexpr std::size_t kFlowMessageMax = kFlowReadChunk;

awaitable<Status> write_all(tcp::socket& socket, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(use_awaitable));
    (void)n;
    if (ec) co_return fail(Error(ec.message()));
    co_return Status{};
}

awaitable<void> send_reply(tcp::socket& socket, http::Reply reply) {
    (void)co_await write_all(socket, http::reply_bytes(reply));
}

Error not_utf8() { return Error("stream did not contain valid UTF-8"); }

// One response or body line from upstream, relayed and counted.
awaitable<Result<std::string>> relay_line(ByteReader& up, tcp::socket& client) {
    auto line = co_await up.read_line(kResponseLineMax);
    if (!line) co_return fail(std::move(line).error());
    if (!*line) co_return fail(Error("Response line too long"));
    std::string text = std::move(**line);
    if (!text.empty()) {
        if (auto w = co_await write_all(client, text); !w) co_return fail(std::move(w).error());
        record_bytes_down(text.size());
    }
    co_return text;
}

// Up to `n` body bytes relayed as they come. Result: the bytes that never came.
awaitable<Result<std::uint64_t>> relay_exact(ByteReader& up, tcp::socket& client, std::uint64_t n) {
    while (n > 0) {
        auto held = co_await up.peek();
        if (!held) co_return fail(std::move(held).error());
        if (held->empty()) break;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(held->size(), n));
        if (auto w = co_await write_all(client, held->substr(0, take)); !w) co_return fail(std::move(w).error());
        record_bytes_down(take);
        up.consume(take);
        n -= take;
    }
    co_return n;
}

// Everything until the upstream ends.
awaitable<Status> relay_to_close(ByteReader& up, tcp::socket& client) {
    std::uint64_t total = 0;
    for (;;) {
        auto held = co_await up.peek();
        if (!held) co_return fail(std::move(held).error());
        if (held->empty()) break;
        if (auto w = co_await write_all(client, *held); !w) co_return fail(std::move(w).error());
        total += held->size();
        up.consume(held->size());
    }
    record_bytes_down(total);
    co_return Status{};
}

// The client learns only that its destination failed; the log says why, at INFO, where a
// user who got the 502 finds it without -v.
void log_bad_gateway(std::string_view target, const Error& why) {
    NOLT_INFO("HTTP 502 Bad Gateway for {}: {}", untrusted(target), untrusted(why.one_line()));
}

// The 502 for a request whose way upstream failed before its body went anywhere: the body
// is taken first, as a forwarded one would be. Result: `why`, or the body's own error.
awaitable<Error> bad_gateway(tcp::socket& client, RequestBody& body, std::string_view target, Error why) {
    log_bad_gateway(target, why);
    auto rest = co_await body.skip_rest();
    if (!rest) co_return std::move(rest).error();
    co_await send_reply(client, http::Reply::BadGateway);
    co_return why;
}

// Bytes on a flow's direct uplink, in pooled buffers of at most one chunk each after the
// room for their headers. Error: "Mux flow send channel closed" over the uplink's.
awaitable<Status> send_on_flow(FlowUplink& uplink, std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += kFlowMessageMax) {
        const auto piece = bytes.substr(at, kFlowMessageMax);
        auto buf = BufferPool::take();
        buf.resize(kFlowChunkHeadroom);
        buf.insert(buf.end(), piece.begin(), piece.end());
        auto sent = co_await uplink.send(std::move(buf));
        if (!sent) co_return fail(std::move(sent).error().context("Mux flow send channel closed"));
    }
    co_return Status{};
}

// The head, then the body's pieces as they arrive, each through `send` (an awaitable
// Status) and counted once sent.
template <typename Send>
awaitable<Status> send_request(std::string_view head, RequestBody& body, Send send) {
    if (auto sent = co_await send(head); !sent) co_return sent;
    record_bytes_up(head.size());
    for (;;) {
        auto piece = co_await body.next();
        if (!piece) co_return fail(std::move(piece).error());
        if (piece->empty()) co_return Status{};
        if (auto sent = co_await send(*piece); !sent) co_return sent;
        record_bytes_up(piece->size());
    }
}

// The server-to-client half of a flow as a byte stream. Each chunk's credit goes back to
// the server as it is taken in; the reader holds at most one chunk before it is relayed.
class FlowReader : public ByteReader {
public:
    FlowReader(FlowReceiver& rx, std::shared_ptr<MuxTunnel> tunnel, std::uint32_t flow_id)
        : rx_(rx), tunnel_(std::move(tunnel)), flow_id_(flow_id) {}

protected:
    awaitable<Result<std::size_t>> fill(std::string& buf) override {
        for (;;) {
            std::optional<Bytes> chunk = rx_.try_receive();
            if (!chunk) {
                // A tunnel whose receive loop ended leaves its flows open: its death ends
                // the response instead of leaving the client waiting for ever.
                auto got = co_await (rx_.receive() || tunnel_->wait_dead());
                if (got.index() == 1) co_return fail(Error("Multiplexed tunnel closed during the response"));
                chunk = std::move(std::get<0>(got));
                if (!chunk) co_return std::size_t{0};
            }
            if (chunk->empty()) continue;
            buf.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
            co_await tunnel_->send_window_update(flow_id_, static_cast<std::uint32_t>(chunk->size()));
            co_return chunk->size();
        }
    }

private:
    FlowReceiver& rx_;
    std::shared_ptr<MuxTunnel> tunnel_;
    std::uint32_t flow_id_;
};

// The slot's tunnel, shared with every other user waiting for it. A creation started here
// makes one attempt: a request's client is waiting for an answer. Success without a
// tunnel: the client went away first.
awaitable<Result<std::shared_ptr<MuxTunnel>>> http_mux_tunnel(const ProxyContext& ctx, const std::string& mux_path,
                                                              MuxSlotOps ops, tcp::socket& client) {
    if (drop_dead_mux_tunnel(*ctx.mux_tunnel)) NOLT_WARN("Multiplexed tunnel dead — reconnecting");
    ops.attempts = 1;
    ops.settle = std::chrono::milliseconds::zero();
    WaitingClient waiting{&client, nullptr};
    co_return co_await share_mux_tunnel(ctx, mux_path, "Failed to create multiplexed tunnel", std::move(ops),
                                        waiting);
}

bool is_head(const http::RequestHead& head) { return head.line.method == "HEAD"; }

// What reading one request head came to: the head, a refusal to send before closing, or
// the quiet end of the connection.
struct HeadRead {
    enum class Outcome { Head, Refused, Closed };
    Outcome outcome = Outcome::Closed;
    http::Reply refusal = http::Reply::BadRequest;
    http::RequestHead head;
};

awaitable<Result<HeadRead>> read_request_head(ByteReader& reader, const http::Limits& limits) {
    HeadRead out;
    auto line = co_await reader.read_line(limits.max_line);
    if (!line) co_return fail(std::move(line).error());
    if (!*line) {
        out.outcome = HeadRead::Outcome::Refused;
        out.refusal = http::Reply::TooLarge;
        co_return out;
    }
    if ((*line)->empty()) co_return out;
    if (!utf8::is_valid(**line)) co_return fail(not_utf8());
    const std::string stripped(http::strip_line_end(**line));
    if (stripped.empty()) co_return out;
    NOLT_DEBUG("HTTP request line: {}", untrusted(http::redact_userinfo(stripped)));
    // A bare CR inside the request line would end it early for a destination that takes
    // one as a line end, as inside a header line.
    if (stripped.find('\r') != std::string::npos) {
        out.outcome = HeadRead::Outcome::Refused;
        out.refusal = http::Reply::BadRequest;
        co_return out;
    }
    auto request_line = http::parse_request_line(stripped);
    if (!request_line) co_return fail(std::move(request_line).error());

    out.head.line = std::move(*request_line);
    for (;;) {
        auto header = co_await reader.read_line(limits.max_line);
        if (!header) co_return fail(std::move(header).error());
        if (!*header) {
            out.outcome = HeadRead::Outcome::Refused;
            out.refusal = http::Reply::TooLarge;
            co_return out;
        }
        if ((*header)->empty()) co_return out;
        if (!utf8::is_valid(**header)) co_return fail(not_utf8());
        std::string h(http::strip_line_end(**header));
        if (h.empty()) break;
        if (auto refused = http::apply_header_line(out.head, std::move(h), limits)) {
            out.outcome = HeadRead::Outcome::Refused;
            out.refusal = *refused;
            co_return out;
        }
    }
    out.outcome = HeadRead::Outcome::Head;
    co_return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// ByteReader

awaitable<Result<std::optional<std::string>>> ByteReader::read_line(std::size_t max) {
    std::size_t scanned = pos_;
    for (;;) {
        auto lf = buf_.find('\n', scanned);
        if (lf != std::string::npos && lf - pos_ + 1 <= max) {
            std::string line = buf_.substr(pos_, lf - pos_ + 1);
            pos_ = lf + 1;
            co_return std::optional<std::string>(std::move(line));
        }
        if (buf_.size() - pos_ >= max) co_return std::optional<std::string>();
        scanned = buf_.size();
        if (pos_ > 0) {
            buf_.erase(0, pos_);
            scanned -= pos_;
            pos_ = 0;
        }
        auto n = co_await fill(buf_);
        if (!n) co_return fail(std::move(n).error());
        if (*n == 0) {
            std::string rest = buf_.substr(pos_);
            buf_.clear();
            pos_ = 0;
            co_return std::optional<std::string>(std::move(rest));
        }
    }
}

awaitable<Result<std::string_view>> ByteReader::peek() {
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
        auto n = co_await fill(buf_);
        if (!n) co_return fail(std::move(n).error());
    }
    co_return std::string_view(buf_).substr(pos_);
}

std::string ByteReader::take_held() {
    std::string out = buf_.substr(pos_);
    buf_.clear();
    pos_ = 0;
    return out;
}

awaitable<Result<std::size_t>> SocketReader::fill(std::string& buf) {
    std::array<char, kHttpReaderCapacity> chunk;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(Error(ec.message()));
    buf.append(chunk.data(), n);
    co_return n;
}

awaitable<Result<std::string_view>> RequestBody::next() {
    if (left_ == 0) co_return std::string_view{};
    if (reader_.held() == 0) {
        auto raced = co_await (reader_.peek() || time_limit(stall_));
        if (raced.index() == 1) co_return fail(Error("HTTP proxy: timed out waiting for the request body (30s)"));
        auto filled = std::get<0>(std::move(raced));
        if (!filled) co_return fail(std::move(filled).error());
        if (filled->empty()) co_return fail(Error("failed to fill whole buffer"));
    }
    auto held = co_await reader_.peek();
    if (!held) co_return fail(std::move(held).error());
    const auto piece = held->substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(held->size(), left_)));
    reader_.consume(piece.size());
    left_ -= piece.size();
    co_return piece;
}

awaitable<Status> RequestBody::skip_rest() {
    for (;;) {
        auto piece = co_await next();
        if (!piece) co_return fail(std::move(piece).error());
        if (piece->empty()) co_return Status{};
    }
}

// ---------------------------------------------------------------------------------------
// The proxy

std::optional<HttpCredentials> http_credentials(const HttpProxyConfig& section) {
    if (!section.auth_enabled) return std::nullopt;
    return HttpCredentials{section.auth_username.value_or(""), section.auth_password.value_or("")};
}

std::shared_ptr<const HttpProxy> HttpProxy::create(tcp::endpoint listen, const ClientConfig& config,
                                                   HttpProxyShared shared, Executor ex, HttpProxyOptions options) {
    auto p = std::make_shared<HttpProxy>();
    p->listen_addr_ = listen;
    p->http_proxy_config_ = config.http_proxy;
    p->options_ = std::move(options);
    if (shared.dns_resolver) split_tunnel::DnsResolver::start_cleanup(shared.dns_resolver, ex);
    auto& c = p->context_;
    c.server = std::move(shared.server);
    c.split_tunnel = std::move(shared.split_tunnel);
    // Its own choice: a SOCKS5 side in multiplex mode still leaves this proxy legacy.
    if (config.http_proxy.multiplex)
        c.mode = Socks5Mode::Multiplex;
    else if (config.socks5.effective_mode() == Socks5Mode::Pooled)
        c.mode = Socks5Mode::Pooled;
    else
        c.mode = Socks5Mode::Legacy;
    c.mux_path = config.http_proxy.mux_path;
    c.mux_tunnel = std::move(shared.mux_tunnel);
    c.tunnel_pools = std::move(shared.tunnel_pools);
    c.server_pool = std::move(shared.server_pool);
    c.routing_table = std::move(shared.routing_table);
    return p;
}

awaitable<Status> HttpProxy::run(std::shared_ptr<const HttpProxy> proxy) {
    // Not the loop's strand: each connection task gets a strand of its own.
    const Executor ex = co_await asio::this_coro::executor;
    auto acceptor = listen_proxy(ex, proxy->listen_addr_, "HTTP proxy");
    if (!acceptor) co_return fail(std::move(acceptor).error());
    NOLT_INFO("HTTP proxy listening on {}", endpoint_text(proxy->listen_addr_));
    auto serve = [ex, proxy](tcp::socket client, tcp::endpoint peer) {
        spawn(ex, http_connection_task(std::move(client), peer, proxy->context(), proxy->credentials(), proxy),
              "http_connection");
    };
    co_return co_await accept_proxy_clients(*acceptor, ex, std::move(serve), "HTTP proxy");
}

awaitable<void> http_connection_task(tcp::socket client, tcp::endpoint peer, ProxyContext ctx,
                                     std::optional<HttpCredentials> credentials,
                                     std::shared_ptr<const HttpProxy> proxy) {
    auto done = co_await handle_http_connection(std::move(client), peer, std::move(ctx), std::move(credentials),
                                                proxy->options());
    if (!done) NOLT_DEBUG("HTTP connection error from {}: {}", endpoint_text(peer), untrusted(done.error().one_line()));
}

awaitable<Status> handle_http_connection(tcp::socket client, tcp::endpoint peer, ProxyContext ctx,
                                         std::optional<HttpCredentials> credentials, const HttpProxyOptions& options) {
    NOLT_DEBUG("New HTTP proxy connection from {}", endpoint_text(peer));
    SocketReader reader(client);
    for (bool first_request = true;; first_request = false) {
        // A client gets the same time for every head, whole, as for the first request
        // line: one that stops half-way, or idles between requests, must not hold its
        // connection (and a descriptor) for ever.
        asio::steady_timer timer(co_await asio::this_coro::executor, options.first_request_limit);
        auto raced = co_await (read_request_head(reader, options.limits) || timer.async_wait(use_awaitable));
        if (raced.index() == 1) {
            if (first_request) {
                NOLT_DEBUG("HTTP proxy: first request timed out from {}", endpoint_text(peer));
                co_return fail(Error("HTTP proxy: timed out waiting for first request (30s)"));
            }
            NOLT_DEBUG("HTTP proxy: next request timed out from {}", endpoint_text(peer));
            co_return fail(Error("HTTP proxy: timed out waiting for the next request (30s)"));
        }
        auto read = std::get<0>(std::move(raced));
        if (!read) co_return fail(std::move(read).error());
        if (read->outcome == HeadRead::Outcome::Closed) co_return Status{};
        if (read->outcome == HeadRead::Outcome::Refused) {
            co_await send_reply(client, read->refusal);
            co_return Status{};
        }
        const http::RequestHead& head = read->head;

        if (credentials &&
            !http::check_proxy_auth(head.proxy_authorization, credentials->username, credentials->password)) {
            co_await send_reply(client, http::Reply::ProxyAuthRequired);
            co_return Status{};
        }
        if (head.line.method == "CONNECT")
            co_return co_await handle_http_connect(std::move(client), peer, head.line.target, reader.take_held(), ctx,
                                                   options);
        if (auto refused = http::check_framing(head)) {
            co_await send_reply(client, *refused);
            co_return Status{};
        }
        auto close = co_await handle_http_request(reader, client, head, ctx, options);
        if (!close) co_return fail(std::move(close).error());
        if (*close || !http::client_keeps_alive(head)) co_return Status{};
    }
}

awaitable<Status> handle_http_connect(tcp::socket client, tcp::endpoint peer, std::string request_target,
                                      std::string early, const ProxyContext& ctx, const HttpProxyOptions& options) {
    std::string target = http::connect_target(request_target);
    NOLT_DEBUG("HTTP CONNECT to {}", untrusted(target));
    if (auto w = co_await write_all(client, http::kConnectEstablished); !w) co_return w;
    const auto& connectors = options.connectors ? *options.connectors : UpstreamConnectors::production();
    if (early.empty()) co_return co_await route_and_connect(std::move(client), peer, std::move(target), ctx, connectors);
    ProxyContext with_early = ctx;
    with_early.early_data = std::move(early);
    co_return co_await route_and_connect(std::move(client), peer, std::move(target), with_early, connectors);
}

awaitable<Result<bool>> handle_http_request(ByteReader& client_reader, tcp::socket& client,
                                            const http::RequestHead& head, const ProxyContext& ctx,
                                            const HttpProxyOptions& options) {
    // Every forwarded request is a proxied connection of its own (its own upstream
    // connection or flow), counted like a CONNECT; however it ends, it is over here.
    struct Counted {
        Counted() { metrics::record_conn_accepted(); }
        ~Counted() { metrics::record_conn_completed(); }
    };
    const Counted counted;
    auto dest = http::request_destination(head.line.target, head.host_header);
    if (!dest) co_return fail(std::move(dest).error());
    const std::string target = dest->target();
    NOLT_DEBUG("HTTP {} {} → {}", untrusted(head.line.method), untrusted(http::redact_userinfo(head.line.target)), untrusted(target));

    std::string upstream_head = http::build_upstream_request_head(head.line.method, dest->path, head.header_lines);
    RequestBody body(client_reader, head.content_length, options.first_request_limit);

    auto decision = co_await ctx.split_tunnel->decide_host(dest->host);
    if (decision == split_tunnel::RouteDecision::Tunnel) {
        if (auto addrs = co_await ctx.split_tunnel->resolve_host(dest->host))
            decision = co_await ctx.split_tunnel->decide_resolved(dest->host, std::move(*addrs));
    }

    if (decision == split_tunnel::RouteDecision::Block) {
        NOLT_INFO("Blocking ad/tracker HTTP: {}:{}", untrusted(dest->host), dest->port);
        metrics::record_conn_blocked();
        if (auto rest = co_await body.skip_rest(); !rest) co_return fail(std::move(rest).error());
        co_await send_reply(client, http::Reply::Forbidden);
        co_return true;
    }
    if (decision == split_tunnel::RouteDecision::Bypass) {
        NOLT_INFO("Bypassing VPN for HTTP {}:{}", untrusted(dest->host), dest->port);
        metrics::record_conn_bypassed();
        auto ex = co_await asio::this_coro::executor;
        tcp::resolver resolver(ex);
        auto [rec, endpoints] = co_await resolver.async_resolve(dest->host, std::to_string(dest->port),
                                                                asio::as_tuple(use_awaitable));
        tcp::socket upstream(ex);
        ErrorCode cec = rec;
        if (!cec) std::tie(cec, std::ignore) = co_await asio::async_connect(upstream, endpoints,
                                                                            asio::as_tuple(use_awaitable));
        if (cec) {
            Error why = Error(cec.message()).context(fmt::format("Failed to connect to {}", target));
            Error failed = co_await bad_gateway(client, body, target, std::move(why));
            co_return fail(std::move(failed));
        }
        const auto to_upstream = [&upstream](std::string_view bytes) { return write_all(upstream, bytes); };
        if (auto sent = co_await send_request(upstream_head, body, to_upstream); !sent)
            co_return fail(std::move(sent).error());
        SocketReader up(upstream);
        auto relayed = co_await relay_http_response(up, client, is_head(head), target);
        ErrorCode ignored;
        upstream.close(ignored);
        co_return relayed;
    }
    metrics::record_conn_tunneled();
    co_return co_await forward_http_via_mux(client, *dest, std::move(upstream_head), body, ctx, is_head(head), options);
}

awaitable<Result<bool>> relay_http_response(ByteReader& upstream, tcp::socket& client, bool head_request,
                                            std::string_view target) {
    bool anything = false;
    for (;;) {
        auto status = co_await relay_line(upstream, client);
        if (!status) co_return fail(std::move(status).error());
        if (status->empty()) {
            // The destination closed without a word: the client must not wait for one.
            if (!anything) {
                log_bad_gateway(target, Error("the destination closed without a response"));
                co_await send_reply(client, http::Reply::BadGateway);
            }
            co_return true;
        }
        anything = true;
        http::ResponseHead rh;
        for (;;) {
            auto line = co_await relay_line(upstream, client);
            if (!line) co_return fail(std::move(line).error());
            if (line->empty()) co_return true;
            auto stripped = http::strip_line_end(*line);
            if (stripped.empty()) break;
            http::apply_response_header(rh, stripped);
        }
        const auto code = http::status_code(*status).value_or(200);
        // Interim responses go to the client as they are; the final one follows.
        if (code >= 100 && code < 200 && code != 101) continue;
        if (code != 101 && (head_request || code == 204 || code == 304)) co_return false;
        if (code != 101 && rh.chunked) {
            if (auto c = co_await relay_chunked_body(upstream, client); !c) co_return fail(std::move(c).error());
            co_return false;
        }
        if (code != 101 && rh.content_length) {
            auto missing = co_await relay_exact(upstream, client, *rh.content_length);
            if (!missing) co_return fail(std::move(missing).error());
            // A body cut short leaves the client waiting for bytes only a close can end.
            co_return *missing > 0;
        }
        // No length: the body ends where the destination closes, and so must the client's
        // connection, the only end the client can see.
        if (auto c = co_await relay_to_close(upstream, client); !c) co_return fail(std::move(c).error());
        co_return true;
    }
}

awaitable<Status> relay_chunked_body(ByteReader& upstream, tcp::socket& client) {
    for (;;) {
        auto size_line = co_await relay_line(upstream, client);
        if (!size_line) co_return fail(std::move(size_line).error());
        const auto size = http::chunk_size(*size_line);
        if (size > 0) {
            auto missing = co_await relay_exact(upstream, client, size);
            if (!missing) co_return fail(std::move(missing).error());
            if (*missing > 0) co_return fail(Error("Unexpected EOF in chunked body"));
            auto end = co_await relay_line(upstream, client);
            if (!end) co_return fail(std::move(end).error());
            continue;
        }
        for (;;) {
            auto trailer = co_await relay_line(upstream, client);
            if (!trailer) co_return fail(std::move(trailer).error());
            if (trim_unicode_whitespace(*trailer).empty()) co_return Status{};
        }
    }
}

awaitable<Result<bool>> forward_http_via_mux(tcp::socket& client, const http::Destination& dest,
                                             std::string upstream_head, RequestBody& body, const ProxyContext& ctx,
                                             bool head_request, const HttpProxyOptions& options) {
    const std::string target = dest.target();
    const std::string mux_path = mux_path_for(ctx.server->path, ctx.mux_path);
    auto tunnel = co_await http_mux_tunnel(ctx, mux_path, options.mux, client);
    if (tunnel && !*tunnel) {
        NOLT_DEBUG("HTTP client went away while waiting for the multiplexed tunnel");
        co_return true;
    }
    if (!tunnel) {
        Error failed = co_await bad_gateway(client, body, target, std::move(tunnel).error());
        co_return fail(std::move(failed));
    }
    // Without a pump: each piece waits for the flow's credit before the next is read, so a
    // slow tunnel holds the client back instead of a queue here filling with its upload.
    auto flow = co_await MuxTunnel::open_direct_flow(*tunnel, dest.host, dest.port);
    if (!flow) {
        Error failed = co_await bad_gateway(client, body, target, std::move(flow).error().context("Failed to open mux flow"));
        co_return fail(std::move(failed));
    }
    FlowUplink uplink = flow->take_uplink();
    FlowReceiver rx = flow->take_from_tunnel();
    const std::uint32_t flow_id = flow->flow_id();
    const auto to_flow = [&uplink](std::string_view bytes) { return send_on_flow(uplink, bytes); };
    if (auto sent = co_await send_request(upstream_head, body, to_flow); !sent) co_return fail(std::move(sent).error());
    FlowReader reader(rx, *tunnel, flow_id);
    auto relayed = co_await relay_http_response(reader, client, head_request, target);
    // Dropping the halves and the handle closes the flow at the server.
    uplink = FlowUplink();
    rx.reset();
    co_return relayed;
}

// ---------------------------------------------------------------------------------------
// The proxy-mode run's hook

awaitable<HttpProxyServe> make_http_proxy(tcp::endpoint listen, const ClientConfig& config, HttpProxyShared shared) {
    auto proxy = HttpProxy::create(listen, config, std::move(shared), co_await asio::this_coro::executor);
    co_return HttpProxyServe([proxy]() { return HttpProxy::run(proxy); });
}

}  // namespace nolt::client
