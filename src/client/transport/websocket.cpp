/*
 * Carries the client's WebSocket from upgrade to orderly end. connect_websocket opens TLS and runs
 * the upgrade over it, while the request and reply helpers shape what is sent and judge what comes
 * back. Once open, users hold an IncomingReceiver and counted OutgoingSender handles over shared
 * queues, and releasing them is itself a signal: the receiver closes its queue at once, the last
 * sender lets queued messages drain first. ping_task sends through the same outgoing queue until
 * shutdown is signalled or that queue closes. FrameBatch lays out several masked binary frames for
 * a single write.
 */
#include "client/transport/websocket_stream.hpp"
#include "core/crypto/primitives.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/endian/conversion.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace nolt::client {

// ---------------------------------------------------------------------------------------
// Messages

WebSocketMessage WebSocketMessage::binary(std::vector<std::uint8_t> bytes) {
    WebSocketMessage m;
    m.kind = Kind::Binary;
    m.data = std::move(bytes);
    return m;
}
WebSocketMessage WebSocketMessage::text(std::string_view s) {
    WebSocketMessage m;
    m.kind = Kind::Text;
    m.data.assign(s.begin(), s.end());
    return m;
}
WebSocketMessage WebSocketMessage::ping(std::vector<std::uint8_t> bytes) {
    WebSocketMessage m;
    m.kind = Kind::Ping;
    m.data = std::move(bytes);
    return m;
}
WebSocketMessage WebSocketMessage::pong(std::vector<std::uint8_t> bytes) {
    WebSocketMessage m;
    m.kind = Kind::Pong;
    m.data = std::move(bytes);
    return m;
}
WebSocketMessage WebSocketMessage::close(std::optional<std::uint16_t> code, std::string reason) {
    WebSocketMessage m;
    m.kind = Kind::Close;
    m.close_code = code;
    m.close_reason = std::move(reason);
    return m;
}

std::string WebSocketMessage::debug() const {
    auto bytes = [&] { return fmt::format("[{}]", fmt::join(data, ", ")); };
    switch (kind) {
        case Kind::Text: return fmt::format("Text({:?})", text_view());
        case Kind::Binary: return fmt::format("Binary({})", bytes());
        case Kind::Ping: return fmt::format("Ping({})", bytes());
        case Kind::Pong: return fmt::format("Pong({})", bytes());
        case Kind::Frame: return fmt::format("Frame({})", bytes());
        case Kind::Close:
            // Without a code the reason is not printed, even if one was set.
            if (!close_code) return "Close(None)";
            return fmt::format("Close(Some(CloseFrame {{ code: {}, reason: {:?} }}))", *close_code,
                               close_reason);
    }
    return "Unknown";
}

// ---------------------------------------------------------------------------------------
// Queues

IncomingReceiver& IncomingReceiver::operator=(IncomingReceiver&& o) noexcept {
    // On self-assignment, reset() would close the very queue that is being kept.
    if (this != &o) {
        reset();
        q_ = std::move(o.q_);
    }
    return *this;
}
IncomingReceiver::~IncomingReceiver() { reset(); }

void IncomingReceiver::reset() {
    // Other holders may share the queue, so dropping the pointer alone would not tell them that
    // nobody reads any more. A second call finds a null pointer and does nothing.
    if (q_) q_->close();
    q_.reset();
}

asio::awaitable<std::optional<WebSocketMessage>> IncomingReceiver::receive() {
    // A default-built, moved-from or reset receiver reads as an ended queue, so callers need only
    // one end test.
    if (!q_) co_return std::nullopt;
    co_return co_await q_->receive();
}

std::optional<WebSocketMessage> IncomingReceiver::try_receive() {
    if (!q_) return std::nullopt;
    return q_->try_receive();
}

OutgoingSender::OutgoingSender(std::shared_ptr<State> st) : st_(std::move(st)) {
    // Each handle that holds the state counts once. The move constructor takes the pointer over
    // without touching the count, since the source is left null and its reset() then subtracts
    // nothing.
    if (st_) st_->senders.fetch_add(1);
}
OutgoingSender::OutgoingSender(const OutgoingSender& o) : st_(o.st_) {
    if (st_) st_->senders.fetch_add(1);
}
OutgoingSender::~OutgoingSender() { reset(); }

void OutgoingSender::reset() {
    if (!st_) return;
    // The last sender ends the queue behind what it holds; the writer drains it first.
    if (st_->senders.fetch_sub(1) == 1) {
        // fetch_sub returns the value before the subtraction: of two handles the first to go sees
        // 2 and the last sees 1. finish() has to be awaited, which a destructor cannot do, so a
        // spawned coroutine runs it. The state is passed as a parameter, not captured, because the
        // coroutine outlives the lambda object but keeps its own parameters.
        auto st = st_;
        nolt::spawn(
            st->ex, [](std::shared_ptr<State> st) -> asio::awaitable<void> { (void)co_await st->q.finish(); }(st),
            "WebSocket outgoing end");
    }
    st_.reset();
}

OutgoingSender::TrySend OutgoingSender::try_send(WebSocketMessage msg) {
    if (!st_ || !st_->q.is_open()) return TrySend::Closed;
    if (st_->q.try_send(std::move(msg))) return TrySend::Queued;
    // The push can fail because the queue closed after the check above, so it is asked again:
    // still open means there was no room.
    return st_->q.is_open() ? TrySend::Full : TrySend::Closed;
}

asio::awaitable<bool> OutgoingSender::send(WebSocketMessage msg) {
    if (!st_) co_return false;
    co_return co_await st_->q.send(std::move(msg));
}

PingSchedule PingSchedule::real() {
    PingSchedule s;
    // The delays only spread the Pings out; a generator seeded once per thread serves
    // every connection (seeding one per connection cost system calls on each connect).
    s.draw = [](std::chrono::milliseconds lo, std::chrono::milliseconds hi) {
        thread_local std::mt19937_64 rng(std::random_device{}());
        std::uniform_int_distribution<std::int64_t> d(lo.count(), hi.count());
        return std::chrono::milliseconds(d(rng));
    };
    s.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
        // The timer lives on the executor of the coroutine that sleeps. as_tuple hands back a
        // cancelled wait as a value instead of throwing it.
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    return s;
}

// ---------------------------------------------------------------------------------------
// The upgrade

std::string websocket_host_value(std::string_view host, std::uint16_t port) {
    // A colon can only come from an IPv6 literal here, and it needs brackets to stand apart from
    // the port: "::1" with 443 gives "[::1]:443", "example.com" gives "example.com:443".
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Status validate_upgrade_request(std::string_view host, std::string_view path) {
    // The colon is absent so that IPv6 literals pass. Brackets are refused because
    // websocket_host_value adds them itself.
    static constexpr std::string_view kHostForbidden = "/?#@[]\\\"<>^`{|}% ";
    if (host.empty()) return fail(Error("empty host"));
    for (unsigned char c : host) {
        // Control characters, space and non-ASCII bytes are refused: a CR or LF in the host could
        // end the header line early and start another. The unsigned loop variable keeps bytes from
        // 0x80 up from comparing as negative.
        if (c < 0x21 || c >= 0x7f || kHostForbidden.find(static_cast<char>(c)) != std::string_view::npos)
            return fail(make_error("invalid character {:?} in host {:?}", static_cast<char>(c), host));
    }
    if (path.empty() || path.front() != '/') return fail(make_error("path {:?} does not begin with '/'", path));
    for (unsigned char c : path) {
        if (c < 0x21 || c >= 0x7f)
            return fail(make_error("invalid character in path {:?}", path));
    }
    return {};
}

void decorate_upgrade_request(beast::websocket::request_type& req, const std::string& host_value) {
    namespace http = beast::http;
    // Copied before clear() frees the field it points into. The same key must go back in, because
    // Beast checks the server's Sec-WebSocket-Accept against the key it generated.
    std::string key(req[http::field::sec_websocket_key]);
    req.clear();
    // The five fields of the upgrade first, under their usual spelling; then a
    // browser's own fields, written in lower case as an HTTP/2-era browser would.
    req.insert("Host", host_value);
    req.insert("Connection", "Upgrade");
    req.insert("Upgrade", "websocket");
    req.insert("Sec-WebSocket-Version", "13");
    req.insert("Sec-WebSocket-Key", key);
    req.insert("sec-fetch-site", "same-origin");
    req.insert("sec-fetch-mode", "websocket");
    req.insert("sec-fetch-dest", "websocket");
    req.insert("pragma", "no-cache");
    req.insert("cache-control", "no-cache");
    req.insert("user-agent", kBrowserUserAgent);
    req.insert("accept", "*/*");
    req.insert("accept-encoding", "gzip, deflate, br");
    req.insert("accept-language", "en-US,en;q=0.9");
}

namespace {
bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The casts matter too: tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

std::string refuse_upgrade_reply(const beast::websocket::response_type& res) {
    namespace http = beast::http;
    // An empty result means the reply is acceptable. A missing header reads as an empty value and
    // so fails the comparison.
    auto upgrade = res[http::field::upgrade];
    if (!iequals(std::string_view(upgrade.data(), upgrade.size()), "websocket"))
        return fmt::format("Upgrade header is {:?}, expected \"websocket\"",
                           std::string_view(upgrade.data(), upgrade.size()));
    auto conn = res[http::field::connection];
    // The whole value must match, so a list such as "keep-alive, Upgrade" is refused.
    if (!iequals(std::string_view(conn.data(), conn.size()), "upgrade"))
        return fmt::format("Connection header is {:?}, expected \"Upgrade\"",
                           std::string_view(conn.data(), conn.size()));
    if (res.count(http::field::sec_websocket_protocol) > 0)
        return "server selected a subprotocol that was not requested";
    return {};
}

std::string describe_upgrade_failure(const boost::system::error_code& ec,
                                     const beast::websocket::response_type& res) {
    // Only a declined upgrade with a parsed status has an HTTP answer worth showing, for example
    // 403. The reason phrase is the server's own text, hence untrusted().
    if (ec == beast::websocket::error::upgrade_declined && res.result_int() != 0) {
        auto reason = res.reason();
        return fmt::format("HTTP error: {} {}", res.result_int(), untrusted(std::string_view(reason.data(), reason.size())));
    }
    return ec.message();
}

asio::awaitable<Result<TlsWebSocket>> connect_websocket(std::string host, std::uint16_t port, std::string path,
                                                        TlsFingerprint fingerprint,
                                                        std::optional<std::string> sni,
                                                        std::shared_ptr<tls::ResumptionStore> store,
                                                        std::optional<asio::ip::tcp::endpoint> resolved) {
    auto tls_stream = co_await tls::connect_tls(host, port, fingerprint, std::move(sni), std::move(store), resolved);
    if (!tls_stream)
        co_return fail(std::move(tls_stream).error().context("Failed to establish Chrome-fingerprinted TLS connection"));
    TlsWebSocket ws(std::move(*tls_stream));
    // host and port were copied into connect_tls, not moved, because the upgrade still needs them.
    // If it fails, ws is destroyed on return and the connection goes with it.
    auto up = co_await upgrade_websocket(ws, host, port, path);
    if (!up) co_return fail(std::move(up).error());
    co_return ws;
}

// ---------------------------------------------------------------------------------------
// The connection

asio::awaitable<Status> WebSocketConnection::send(OutgoingSender& outgoing, WebSocketMessage msg) {
    bool queued = co_await outgoing.send(std::move(msg));
    if (!queued) co_return fail(Error("WebSocket sender closed"));
    co_return Status{};
}

asio::awaitable<void> WebSocketConnection::shutdown(WebSocketTasks tasks) {
    // Signal before joining: without it the ping task would keep sleeping and pinging, and the
    // wait might not end. Taking tasks by value keeps the sender and the tasks alive until the
    // last join.
    tasks.shutdown_tx.signal();
    for (auto& t : tasks.tasks) co_await t.joined();
}

// The one instantiation every server connection uses, compiled here only.
template WebSocketConnection WebSocketConnection::spawn<TlsWebSocket>(TlsWebSocket, PingSchedule, bool);

namespace detail {


void FrameBatch::add_binary(std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    // Payloads up to 125 bytes fit their length in the second header byte; up to 65535 takes 2
    // more bytes, anything longer 8. A 300-byte payload makes a frame of 2 + 2 + 4 + 300 = 308
    // bytes.
    const std::size_t ext = n < 126 ? 0 : n < 65536 ? 2 : 8;
    const std::size_t frame = 2 + ext + 4 + n;
    // Growing may move the area, so p is taken only afterwards and spans_ stores offsets, not
    // pointers. At least doubling keeps repeated appends cheap.
    if (area_.size() < used_ + frame) area_.resize(std::max(used_ + frame, area_.size() * 2));
    std::uint8_t* p = area_.data() + used_;
    *p++ = 0x82;  // FIN, binary
    // The 0x80 bit marks the frame as masked, which the protocol demands of a client. For 300
    // bytes the length part is FE 01 2C.
    if (ext == 0) {
        *p++ = static_cast<std::uint8_t>(0x80 | n);
    } else if (ext == 2) {
        *p++ = 0x80 | 126;
        boost::endian::store_big_u16(p, static_cast<std::uint16_t>(n));
    } else {
        *p++ = 0x80 | 127;
        boost::endian::store_big_u64(p, n);
    }
    p += ext;
    // The mask travels in clear next to the data, so it need not be secret, but each frame must
    // get a new one.
    std::array<std::uint8_t, 4> mask;
    core::public_random_bytes(mask);
    std::memcpy(p, mask.data(), 4);
    p += 4;
    // Masked while copied, eight bytes at a time: the copy costs what masking in place
    // would, and the frame lands next to its header in one area.
    std::uint8_t mask8[8];
    // The 4-byte mask is repeated to fill a word. Since 8 is a multiple of 4, every word starts at
    // mask byte 0, and loading through memcpy makes the result independent of byte order.
    for (int i = 0; i < 8; ++i) mask8[i] = mask[static_cast<std::size_t>(i) & 3];
    std::uint64_t m64;
    std::memcpy(&m64, mask8, 8);
    const std::uint8_t* src = payload.data();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, src + i, 8);
        v ^= m64;
        std::memcpy(p + i, &v, 8);
    }
    // The tail of up to 7 bytes; i is a multiple of 8 here, so the mask continues in phase. With
    // 300 bytes, 37 words cover 296 and this loop does the last 4.
    for (; i < n; ++i) p[i] = src[i] ^ mask[i & 3];
    spans_.emplace_back(used_, frame);
    used_ += frame;
}

const std::vector<asio::const_buffer>& FrameBatch::frames() {
    // Rebuilt on each call because add_binary may have moved the area. The returned buffers hold
    // only until the batch is next changed.
    buffers_.clear();
    for (const auto& [at, len] : spans_) buffers_.emplace_back(area_.data() + at, len);
    return buffers_;
}

// The task's own sender counts like any other, so the outgoing queue is not finished for lack of
// senders while this runs.
asio::awaitable<void> ping_task(OutgoingSender out, ShutdownSubscription sd, PingSchedule schedule) {
    auto delay = schedule.draw(kFirstPingMin, kFirstPingMax);
    for (;;) {
        // Whichever finishes first cancels the other; index 1 is the shutdown side. A sleep that
        // ignored cancellation would hold up the shutdown.
        auto r = co_await (schedule.sleep(delay) || sd.recv());
        if (r.index() == 1) break;
        // Never waits for room: with a full queue this ping is dropped and the next delay is drawn
        // as usual.
        auto sent = out.try_send(WebSocketMessage::ping());
        if (sent == OutgoingSender::TrySend::Queued) {
            NOLT_LOG_AT(kWebSocketTarget, spdlog::level::trace, "WebSocket ping sent");
        } else if (sent == OutgoingSender::TrySend::Full) {
            NOLT_LOG_AT(kWebSocketTarget, spdlog::level::trace, "WebSocket channel full, skipping ping");
        } else {
            NOLT_LOG_AT(kWebSocketTarget, spdlog::level::debug, "Ping sender closed, stopping ping task");
            break;
        }
        delay = schedule.draw(kNextPingMin, kNextPingMax);
    }
    NOLT_LOG_AT(kWebSocketTarget, spdlog::level::info, "WebSocket ping task ending");
}

}  // namespace detail

}  // namespace nolt::client
