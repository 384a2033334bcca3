#pragma once
// The client's WebSocket: the browser-like upgrade over an already open byte stream,
// then three tasks per connection (writer, reader, ping) that users reach only through
// two bounded queues of 256 messages and a one-slot shutdown broadcast.
//
//   auto ws = co_await connect_websocket(host, port, path, fp, sni, store, addr);
//   auto conn = WebSocketConnection::spawn(std::move(*ws));
//   co_await WebSocketConnection::send(conn.outgoing, WebSocketMessage::binary(bytes));
//   while (auto msg = co_await conn.incoming.receive()) { ... }   // nullopt: ended
//   co_await WebSocketConnection::shutdown(std::move(conn.task_part));
//
// The three tasks run on the open WebSocket's executor, which must be a strand (or a
// single-threaded context): the reader and the writer use the stream concurrently.
#include "common/async.hpp"
#include "common/result.hpp"
#include "tls/tls_boring.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::client {

namespace asio = boost::asio;
namespace beast = boost::beast;

inline constexpr std::string_view kWebSocketTarget = "nolt::websocket";

// One log event under a module's target. The console format shows no target, so the
// target only selects nothing today; it is kept so every line names who speaks.
#define NOLT_TRANSPORT_LOG(target, level, ...)                                              \
    do {                                                                                    \
        (void)(target);                                                                     \
        auto* nolt_logger_ = ::spdlog::default_logger_raw();                                \
        if (nolt_logger_ != nullptr && nolt_logger_->should_log(level))                     \
            SPDLOG_LOGGER_CALL(nolt_logger_, level, __VA_ARGS__);                          \
    } while (0)

// ---------------------------------------------------------------------------------------
// Messages

struct WebSocketMessage {
    enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close, Frame };

    Kind kind = Kind::Binary;
    std::vector<std::uint8_t> data;          // Text (UTF-8), Binary, Ping, Pong, Frame
    std::optional<std::uint16_t> close_code;  // Close only
    std::string close_reason;                 // Close only

    static WebSocketMessage binary(std::vector<std::uint8_t> bytes);
    static WebSocketMessage text(std::string_view s);
    static WebSocketMessage ping(std::vector<std::uint8_t> bytes = {});
    static WebSocketMessage pong(std::vector<std::uint8_t> bytes = {});
    static WebSocketMessage close(std::optional<std::uint16_t> code = std::nullopt,
                                  std::string reason = {});

    bool is_binary() const { return kind == Kind::Binary; }
    std::string_view text_view() const {
        return {reinterpret_cast<const char*>(data.data()), data.size()};
    }
    // Kind and content, e.g. `Ping([])`, `Text("hi")`, `Close(Some(1000), "bye")`.
    std::string debug() const;

    bool operator==(const WebSocketMessage&) const = default;
};

// ---------------------------------------------------------------------------------------
// Queues and the shutdown broadcast

// The queues are the runtime's `Queue` (items plus an end marker): unlike a bare Asio
// channel its waits may be cancelled (a race lost to a timer or a shutdown) safely.
using MessageQueue = Queue<WebSocketMessage>;
inline constexpr std::size_t kWebSocketQueueCapacity = 256;

// Receiving end of the incoming queue. Releasing it closes the queue, which the reader
// task notices at its next delivery.
class IncomingReceiver {
public:
    IncomingReceiver() = default;
    explicit IncomingReceiver(std::shared_ptr<MessageQueue> q) : q_(std::move(q)) {}
    IncomingReceiver(IncomingReceiver&&) noexcept = default;
    IncomingReceiver& operator=(IncomingReceiver&& o) noexcept;
    ~IncomingReceiver();

    // The next message in arrival order, or nullopt once the reader task has ended.
    asio::awaitable<std::optional<WebSocketMessage>> receive();
    // Without waiting: a message, or nullopt when none is ready (or the queue ended).
    std::optional<WebSocketMessage> try_receive();
    // Ends the queue now (what is still queued is dropped).
    void reset();

private:
    std::shared_ptr<MessageQueue> q_;
};

// Sending end of the outgoing queue; copies share the queue. When the last copy is
// released the writer drains what is queued and ends.
class OutgoingSender {
public:
    struct State {
        explicit State(const asio::any_io_executor& e) : ex(e), q(e, kWebSocketQueueCapacity) {}
        asio::any_io_executor ex;
        MessageQueue q;
        std::atomic<std::size_t> senders{0};
    };

    OutgoingSender() = default;
    explicit OutgoingSender(std::shared_ptr<State> st);
    OutgoingSender(const OutgoingSender& o);
    OutgoingSender(OutgoingSender&& o) noexcept : st_(std::move(o.st_)) {}
    OutgoingSender& operator=(OutgoingSender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~OutgoingSender();

    enum class TrySend { Queued, Full, Closed };
    TrySend try_send(WebSocketMessage msg);
    // Waits for room; false when the queue is closed (the writer has ended).
    asio::awaitable<bool> send(WebSocketMessage msg);
    bool valid() const { return st_ != nullptr; }
    void reset();

private:
    std::shared_ptr<State> st_;
};

// One-slot broadcast of "stop". Each task holds one subscription; a signal, or the
// release of the sender, wakes every subscription.
class ShutdownSubscription {
public:
    ShutdownSubscription() = default;
    explicit ShutdownSubscription(std::shared_ptr<nolt::detail::Signal> s) : s_(std::move(s)) {}
    // Completes on a signal or when the sender is gone.
    asio::awaitable<void> wait();

private:
    std::shared_ptr<nolt::detail::Signal> s_;
};

class ShutdownSender {
public:
    ShutdownSender() = default;
    ShutdownSender(ShutdownSender&&) noexcept = default;
    ShutdownSender& operator=(ShutdownSender&& o) noexcept;
    ~ShutdownSender();

    ShutdownSubscription subscribe();
    // False when no subscriber is left to hear it.
    bool signal();

private:
    void close_all();
    std::vector<std::shared_ptr<nolt::detail::Signal>> subs_;
};

// A started task that can be waited for once.
class TaskHandle {
public:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<Channel> done) : done_(std::move(done)) {}
    // Returns once the task has ended, however it ended.
    asio::awaitable<void> join();
    bool valid() const { return done_ != nullptr; }

    // Starts `task` on `ex`; the handle's join completes when it ends.
    static TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

private:
    std::shared_ptr<Channel> done_;
};

// ---------------------------------------------------------------------------------------
// Ping timing, injectable so tests need not wait real seconds.

struct PingSchedule {
    // Draws a delay uniformly from [lo, hi] milliseconds, both ends included.
    std::function<std::chrono::milliseconds(std::chrono::milliseconds lo, std::chrono::milliseconds hi)>
        draw;
    // Waits for the delay on the task's executor; must honour cancellation.
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep;

    static PingSchedule real();
};

inline constexpr std::chrono::milliseconds kFirstPingMin{5000};
inline constexpr std::chrono::milliseconds kFirstPingMax{8000};
inline constexpr std::chrono::milliseconds kNextPingMin{8000};
inline constexpr std::chrono::milliseconds kNextPingMax{14000};

// Incoming size limits of the client.
inline constexpr std::size_t kMaxIncomingMessage = 64u << 20;  // 67108864
inline constexpr std::size_t kMaxIncomingFrame = 16u << 20;    // 16777216
inline constexpr std::size_t kWriteBufferBytes = 128u << 10;   // 131072
inline constexpr std::chrono::seconds kCloseHandshakeLimit{5};

// ---------------------------------------------------------------------------------------
// Frame-size guard: a pass-through layer under the WebSocket that reads the server's
// frame headers as the bytes go by and fails the read when one announces a payload
// above the frame limit (the protocol layer itself only bounds whole messages).

const boost::system::error_category& frame_limit_category();
enum class FrameLimitError { frame_too_large = 1 };
inline boost::system::error_code make_error_code(FrameLimitError e) {
    return {static_cast<int>(e), frame_limit_category()};
}

class FrameScanner {
public:
    explicit FrameScanner(std::size_t limit = kMaxIncomingFrame) : limit_(limit) {}
    // Feeds received bytes; false once a frame header exceeded the limit.
    bool feed(const std::uint8_t* p, std::size_t n);

private:
    enum class Phase { HttpHead, Header, Skip };
    Phase phase_ = Phase::HttpHead;
    std::size_t limit_;
    int crlf_ = 0;                 // progress through "\r\n\r\n"
    std::uint8_t hdr_[14]{};       // frame header being assembled
    std::size_t hdr_len_ = 0;
    std::uint64_t skip_ = 0;       // payload bytes still to pass
    bool failed_ = false;
};

template <class Next>
class FrameLimitStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit FrameLimitStream(Args&&... args) : next_(std::forward<Args>(args)...) {}
    FrameLimitStream(FrameLimitStream&&) = default;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                             std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    next_.async_read_some(buffers, std::move(self));
                    return;
                }
                if (!ec && n > 0) {
                    std::size_t left = n;
                    for (auto it = asio::buffer_sequence_begin(buffers);
                         left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
                        asio::mutable_buffer b(*it);
                        std::size_t take = std::min(left, b.size());
                        if (!scanner_.feed(static_cast<const std::uint8_t*>(b.data()), take)) {
                            ec = make_error_code(FrameLimitError::frame_too_large);
                            break;
                        }
                        left -= take;
                    }
                }
                self.complete(ec, n);
            },
            token, next_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    Next next_;
    FrameScanner scanner_;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameLimitStream<Next>& s, Handler&& h) {
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}
template <class Next>
void teardown(beast::role_type role, FrameLimitStream<Next>& s, boost::system::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

// ---------------------------------------------------------------------------------------
// The upgrade

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// "{host}:{port}", an IPv6 literal in brackets.
std::string websocket_host_value(std::string_view host, std::uint16_t port);
// Checks what goes into the request line and the Host value.
Status validate_upgrade_request(std::string_view host, std::string_view path);
// Reorders the request that the protocol layer built into the browser's header order.
void decorate_upgrade_request(beast::websocket::request_type& req, const std::string& host_value);
// The checks of the reply beyond the protocol layer's own; empty when acceptable.
std::string refuse_upgrade_reply(const beast::websocket::response_type& res);
// The description of a failed upgrade for the log line and the error.
std::string describe_upgrade_failure(const boost::system::error_code& ec,
                                     const beast::websocket::response_type& res);

// Applies the client's settings to a WebSocket before its upgrade.
template <class Ws>
void configure_client_websocket(Ws& ws) {
    ws.read_message_max(kMaxIncomingMessage);
    ws.write_buffer_bytes(kWriteBufferBytes);
    ws.auto_fragment(false);
    auto t = beast::websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = beast::websocket::stream_base::none();
    t.idle_timeout = beast::websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
}

// Runs the upgrade on an open stream. The failure's text is the error's only message.
template <class Ws>
asio::awaitable<Status> upgrade_websocket(Ws& ws, std::string_view host, std::uint16_t port,
                                          std::string_view path) {
    if (auto v = validate_upgrade_request(host, path); !v)
        co_return fail(std::move(v).error().context("Failed to build WebSocket upgrade request"));
    configure_client_websocket(ws);
    std::string host_value = websocket_host_value(host, port);
    ws.set_option(beast::websocket::stream_base::decorator(
        [host_value](beast::websocket::request_type& req) { decorate_upgrade_request(req, host_value); }));
    beast::websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, host_value, std::string(path),
                                            asio::as_tuple(asio::use_awaitable));
    std::string why;
    if (ec)
        why = describe_upgrade_failure(ec, res);
    else
        why = refuse_upgrade_reply(res);
    if (!why.empty()) {
        NOLT_TRANSPORT_LOG(kWebSocketTarget, spdlog::level::err,
                           "WebSocket upgrade failed for {}:{}{}: {}", host, port, path, why);
        co_return fail(make_error("WebSocket upgrade failed: {}", why));
    }
    co_return Status{};
}

// The open WebSocket over TLS that every server connection of the client uses.
using TlsWebSocket = beast::websocket::stream<FrameLimitStream<tls::TlsStream>>;

// TCP + TLS (`tls::connect_tls`) + the upgrade. Errors: "Failed to establish
// Chrome-fingerprinted TLS connection" over the TLS error; "Failed to build WebSocket
// upgrade request"; "WebSocket upgrade failed: {}". No time limit of its own.
asio::awaitable<Result<TlsWebSocket>> connect_websocket(std::string host, std::uint16_t port, std::string path,
                                                        TlsFingerprint fingerprint,
                                                        std::optional<std::string> sni,
                                                        std::shared_ptr<tls::ResumptionStore> store,
                                                        std::optional<asio::ip::tcp::endpoint> resolved);

// ---------------------------------------------------------------------------------------
// The connection

struct WebSocketTasks {
    std::vector<TaskHandle> tasks;  // reader, writer, ping
    ShutdownSender shutdown_tx;
};

struct WebSocketConnection {
    IncomingReceiver incoming;
    OutgoingSender outgoing;
    WebSocketTasks task_part;

    template <class Ws>
    static WebSocketConnection spawn(Ws ws, PingSchedule schedule = PingSchedule::real());

    // Queues one message, waiting for room; "WebSocket sender closed" once the writer ended.
    static asio::awaitable<Status> send(OutgoingSender& outgoing, WebSocketMessage msg);
    // Signals the three tasks and waits for reader, writer and ping in that order.
    static asio::awaitable<void> shutdown(WebSocketTasks tasks);
};

namespace detail {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> ping_task(OutgoingSender out, ShutdownSubscription sd, PingSchedule schedule);

// Control frames seen by the protocol layer during a read; delivered in order.
struct ControlStash {
    std::vector<WebSocketMessage> pending;
};

template <class Ws>
asio::awaitable<void> writer_task(std::shared_ptr<Ws> ws, std::shared_ptr<OutgoingSender::State> st,
                                  ShutdownSubscription sd) {
    for (;;) {
        auto r = co_await (st->q.receive() || sd.wait());
        if (r.index() == 1) break;
        auto slot = std::get<0>(std::move(r));
        if (!slot) break;  // every sender released and the queue drained
        WebSocketMessage& m = *slot;
        boost::system::error_code wec;
        switch (m.kind) {
            case WebSocketMessage::Kind::Text:
                ws->text(true);
                std::tie(wec, std::ignore) = co_await ws->async_write(
                    asio::buffer(m.data), asio::as_tuple(asio::use_awaitable));
                break;
            case WebSocketMessage::Kind::Binary:
            case WebSocketMessage::Kind::Frame:
                ws->binary(true);
                std::tie(wec, std::ignore) = co_await ws->async_write(
                    asio::buffer(m.data), asio::as_tuple(asio::use_awaitable));
                break;
            case WebSocketMessage::Kind::Ping: {
                beast::websocket::ping_data pd;
                pd.assign(reinterpret_cast<const char*>(m.data.data()), std::min<std::size_t>(m.data.size(), pd.max_size()));
                std::tie(wec) = co_await ws->async_ping(pd, asio::as_tuple(asio::use_awaitable));
                break;
            }
            case WebSocketMessage::Kind::Pong: {
                beast::websocket::ping_data pd;
                pd.assign(reinterpret_cast<const char*>(m.data.data()), std::min<std::size_t>(m.data.size(), pd.max_size()));
                std::tie(wec) = co_await ws->async_pong(pd, asio::as_tuple(asio::use_awaitable));
                break;
            }
            case WebSocketMessage::Kind::Close: {
                beast::websocket::close_reason cr;
                if (m.close_code) {
                    cr.code = *m.close_code;
                    cr.reason = m.close_reason;
                }
                std::tie(wec) = co_await ws->async_close(cr, asio::as_tuple(asio::use_awaitable));
                break;
            }
        }
        if (wec) {
            NOLT_TRANSPORT_LOG(kWebSocketTarget, spdlog::level::err, "WebSocket send error: {}",
                               wec.message());
            break;
        }
    }
    NOLT_TRANSPORT_LOG(kWebSocketTarget, spdlog::level::info, "WebSocket writer task ending");
    st->q.close();  // every sender now fails
}

// Delivers one message, waiting for room; false once the receiver is gone.
inline asio::awaitable<bool> deliver(MessageQueue& in, WebSocketMessage m) {
    co_return co_await in.send(std::move(m));
}

template <class Ws>
asio::awaitable<void> reader_task(std::shared_ptr<Ws> ws, ShutdownSubscription sd,
                                  std::shared_ptr<MessageQueue> in,
                                  std::shared_ptr<ControlStash> stash) {
    beast::flat_buffer buf;
    bool receiver_gone = false;
    bool stopped = false;
    auto flush_stash = [&]() -> asio::awaitable<bool> {
        while (!stash->pending.empty()) {
            auto m = std::move(stash->pending.front());
            stash->pending.erase(stash->pending.begin());
            bool ok = co_await deliver(*in, std::move(m));
            if (!ok) co_return false;
        }
        co_return true;
    };
    for (;;) {
        buf.clear();
        auto r = co_await (ws->async_read(buf, asio::as_tuple(asio::use_awaitable)) || sd.wait());
        if (r.index() == 1) {
            stopped = true;
            break;
        }
        auto [ec, n] = std::get<0>(r);
        (void)n;
        bool flushed = co_await flush_stash();
        if (!flushed) {
            receiver_gone = true;
            break;
        }
        if (ec == beast::websocket::error::closed) {
            auto reason = ws->reason();
            WebSocketMessage close = WebSocketMessage::close(
                reason.code == beast::websocket::close_code::none ? std::nullopt
                                                                  : std::optional<std::uint16_t>(reason.code),
                std::string(reason.reason.data(), reason.reason.size()));
            bool ok = co_await deliver(*in, std::move(close));
            if (!ok) receiver_gone = true;
            break;
        }
        if (ec) {
            NOLT_TRANSPORT_LOG(kWebSocketTarget, spdlog::level::err,
                               "WebSocket receive error: {}, closing connection", ec.message());
            break;
        }
        auto data = buf.data();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        WebSocketMessage m;
        m.kind = ws->got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary;
        m.data.assign(p, p + data.size());
        bool delivered = co_await deliver(*in, std::move(m));
        if (!delivered) {
            receiver_gone = true;
            break;
        }
    }
    if (receiver_gone)
        NOLT_TRANSPORT_LOG(kWebSocketTarget, spdlog::level::debug,
                           "WebSocket reader: channel receiver dropped, exiting");
    NOLT_TRANSPORT_LOG(kWebSocketTarget, spdlog::level::info, "WebSocket reader task ending");
    // Mark the end behind what is queued so users drain it first. A stop drops what the
    // user has not taken: the connection is being torn down.
    if (stopped) {
        in->close();
    } else {
        auto r = co_await (in->finish() || sd.wait());
        if (r.index() == 1) in->close();
    }
}

}  // namespace detail

template <class Ws>
WebSocketConnection WebSocketConnection::spawn(Ws ws_in, PingSchedule schedule) {
    auto ws = std::make_shared<Ws>(std::move(ws_in));
    // The reader and the writer use the stream at the same time: their tasks (and so
    // every intermediate step of their operations) share one strand.
    asio::any_io_executor ex = asio::make_strand(ws->get_executor());
    // A message over the limit makes the protocol layer start the closing handshake; a
    // server that never answers it must not keep the reader waiting.
    auto t = beast::websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = kCloseHandshakeLimit;
    t.idle_timeout = beast::websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws->set_option(t);

    auto out_state = std::make_shared<OutgoingSender::State>(ex);
    auto in = std::make_shared<MessageQueue>(ex, kWebSocketQueueCapacity);

    WebSocketConnection c;
    c.outgoing = OutgoingSender(out_state);
    c.incoming = IncomingReceiver(in);
    auto sd_writer = c.task_part.shutdown_tx.subscribe();
    auto sd_ping = c.task_part.shutdown_tx.subscribe();
    auto sd_reader = c.task_part.shutdown_tx.subscribe();

    // Pings and Pongs from the server are answered by the protocol layer; they are still
    // handed to the user, as they arrive.
    auto stash = std::make_shared<detail::ControlStash>();
    std::weak_ptr<MessageQueue> weak_in = in;
    ws->control_callback([stash, weak_in](beast::websocket::frame_type kind, beast::string_view payload) {
        WebSocketMessage m;
        std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
        if (kind == beast::websocket::frame_type::ping) {
            m = WebSocketMessage::ping(std::move(bytes));
        } else if (kind == beast::websocket::frame_type::pong) {
            NOLT_TRANSPORT_LOG(kWebSocketTarget, spdlog::level::trace, "WebSocket pong received");
            m = WebSocketMessage::pong(std::move(bytes));
        } else {
            return;  // a Close is delivered by the reader when the read ends
        }
        auto in = weak_in.lock();
        if (stash->pending.empty() && in && in->try_send(m)) return;
        stash->pending.push_back(std::move(m));
    });

    auto writer = TaskHandle::spawn(ex, detail::writer_task(ws, out_state, std::move(sd_writer)));
    auto ping = TaskHandle::spawn(ex, detail::ping_task(OutgoingSender(out_state), std::move(sd_ping),
                                                        std::move(schedule)));
    auto reader = TaskHandle::spawn(ex, detail::reader_task(ws, std::move(sd_reader), in, stash));
    c.task_part.tasks = {std::move(reader), std::move(writer), std::move(ping)};
    return c;
}

}  // namespace nolt::client
