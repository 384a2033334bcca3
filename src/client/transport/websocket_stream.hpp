#pragma once
// The WebSocket's stream-level half: the upgrade over an open stream and the three
// tasks, as templates over the stream type. The connection over TLS (`TlsWebSocket`) is
// compiled once in websocket.cpp; include this header only to open a connection or to
// run the tasks over another stream (tests, fuzzing).
//
// The three tasks run on one strand (a new one, or the WebSocket's own when asked): the
// reader and the writer use the stream concurrently.
#include "client/transport/frame_limit_stream.hpp"
#include "client/transport/websocket.hpp"
#include "common/buffer_pool.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"
#include "common/routine_end.hpp"
#include "tls/tls_boring.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <deque>

namespace nolt::client {

namespace beast = boost::beast;

// ---------------------------------------------------------------------------------------
// The upgrade

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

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
        NOLT_LOG_AT(kWebSocketTarget, spdlog::level::err,
                    "WebSocket upgrade failed for {}:{}{}: {}", host, port, path, untrusted(why));
        co_return fail(make_error("WebSocket upgrade failed: {}", why));
    }
    co_return Status{};
}

// ---------------------------------------------------------------------------------------
// The tasks

namespace detail {

using namespace asio::experimental::awaitable_operators;

// Pings and Pongs seen by the protocol layer during a read while the incoming queue had
// no room; delivered in order before what the read returns. Bounded: past
// kControlBacklogLimit the server is flooding us and the reader closes the connection
// (a callback inside the protocol layer cannot wait, so dropping or closing are the only
// bounded answers, and silently dropping what the user was promised is worse).
struct ControlStash {
    std::deque<WebSocketMessage> pending;
    bool overflowed = false;
};

// What the writer tells the reader: it queued our own Close, so the read that the
// closing handshake ends is an ordinary end.
struct CloseState {
    std::atomic<bool> sent{false};
};

inline beast::websocket::ping_data ping_payload(const std::vector<std::uint8_t>& data) {
    beast::websocket::ping_data pd;
    pd.assign(reinterpret_cast<const char*>(data.data()), std::min<std::size_t>(data.size(), pd.max_size()));
    return pd;
}

inline bool batched(WebSocketMessage::Kind k) {
    return k == WebSocketMessage::Kind::Binary || k == WebSocketMessage::Kind::Frame;
}

// Writes what the outgoing queue delivers until it ends or a write fails. Binary
// messages are framed here, and those queued behind one go out in the same write (each
// frame still in TLS records of its own): the protocol layer would send each with a
// write, a record and a system call of its own. Everything else goes through it. The
// shutdown is raced against the whole loop, not against each message: a race per
// message costs two tasks and a thrown cancellation every time.
template <class Ws>
asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<OutgoingSender::State> st,
                                 std::shared_ptr<CloseState> closing) {
    FrameBatch batch;
    std::optional<WebSocketMessage> held;  // drawn while batching, sent next
    for (;;) {
        WebSocketMessage m;
        if (held) {
            m = std::move(*held);
            held.reset();
        } else {
            auto slot = co_await st->q.receive();
            if (!slot) break;  // every sender released and the queue drained
            m = std::move(*slot);
        }
        boost::system::error_code wec;
        if (batched(m.kind)) {
            batch.add_binary(m.data);
            BufferPool::give(std::move(m.data));
            while (batch.count() < kBatchMessages && batch.bytes() < kBatchBytes) {
                auto more = st->q.try_receive();
                if (!more) break;
                if (!batched(more->kind)) {
                    held = std::move(more);
                    break;
                }
                batch.add_binary(more->data);
                BufferPool::give(std::move(more->data));
            }
            if (!ws->is_open()) {
                // The closing handshake has begun: nothing may follow a Close.
                wec = beast::websocket::error::closed;
            } else {
                std::tie(wec, std::ignore) = co_await ws->next_layer().async_write_frames(
                    batch.frames(), asio::as_tuple(asio::use_awaitable));
            }
            batch.clear();
        } else {
            switch (m.kind) {
                case WebSocketMessage::Kind::Text:
                    ws->text(true);
                    std::tie(wec, std::ignore) = co_await ws->async_write(
                        asio::buffer(m.data), asio::as_tuple(asio::use_awaitable));
                    break;
                case WebSocketMessage::Kind::Ping:
                    std::tie(wec) = co_await ws->async_ping(ping_payload(m.data), asio::as_tuple(asio::use_awaitable));
                    break;
                case WebSocketMessage::Kind::Pong:
                    std::tie(wec) = co_await ws->async_pong(ping_payload(m.data), asio::as_tuple(asio::use_awaitable));
                    break;
                case WebSocketMessage::Kind::Close: {
                    beast::websocket::close_reason cr;
                    if (m.close_code) {
                        cr.code = *m.close_code;
                        cr.reason = m.close_reason;
                    }
                    closing->sent.store(true);
                    std::tie(wec) = co_await ws->async_close(cr, asio::as_tuple(asio::use_awaitable));
                    break;
                }
                default:
                    break;
            }
            // The payload's buffer goes back to this loop's pool for the next message.
            BufferPool::give(std::move(m.data));
        }
        if (wec) {
            // Our own cancellation or the peer gone: routine teardown.
            NOLT_LOG_AT(kWebSocketTarget, end_level(wec, log::Level::err), "WebSocket send error: {}", wec.message());
            break;
        }
    }
}

template <class Ws>
asio::awaitable<void> writer_task(std::shared_ptr<Ws> ws, std::shared_ptr<OutgoingSender::State> st,
                                  ShutdownSubscription sd, std::shared_ptr<CloseState> closing) {
    (void)co_await (write_loop(ws, st, closing) || sd.recv());
    NOLT_LOG_AT(kWebSocketTarget, spdlog::level::info, "WebSocket writer task ending");
    st->q.close();  // every sender now fails
}

template <class Ws>
WebSocketMessage close_message(const Ws& ws) {
    const auto& reason = ws.reason();
    return WebSocketMessage::close(reason.code == beast::websocket::close_code::none
                                       ? std::nullopt
                                       : std::optional<std::uint16_t>(reason.code),
                                   std::string(reason.reason.data(), reason.reason.size()));
}

// Reads messages into the incoming queue until the connection ends; true when the
// queue's receiver went away. Raced against the shutdown as a whole (see write_loop).
template <class Ws>
asio::awaitable<bool> read_loop(std::shared_ptr<Ws> ws, std::shared_ptr<MessageQueue> in,
                                std::shared_ptr<ControlStash> stash, std::shared_ptr<CloseState> closing) {
    bool receiver_gone = false;
    auto flush_stash = [&]() -> asio::awaitable<bool> {
        while (!stash->pending.empty()) {
            auto m = std::move(stash->pending.front());
            stash->pending.pop_front();
            if (!co_await in->send(std::move(m))) co_return false;
        }
        co_return true;
    };
    for (;;) {
        // Each message is read into a pooled buffer of its own and handed on as it is:
        // its user opens it in place and gives the buffer back.
        std::vector<std::uint8_t> bytes = BufferPool::take();
        auto buf = asio::dynamic_buffer(bytes);
        auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (!co_await flush_stash()) {
            receiver_gone = true;
            break;
        }
        if (stash->overflowed) {
            NOLT_LOG_AT(kWebSocketTarget, spdlog::level::err, "WebSocket receive error: {}, closing connection",
                        fmt::format("more than {} control frames arrived while the incoming queue was full",
                                    kControlBacklogLimit));
            break;
        }
        // The server's Close: read here, or (after our own Close) by the protocol layer's
        // closing handshake, which then ends this read as aborted. Either way the
        // server's code and reason are kept and delivered, and nothing failed.
        const bool our_close_done = closing->sent.load() && !ws->is_open() &&
                                    (ec == asio::error::operation_aborted || ec == beast::websocket::error::closed);
        if (ec == beast::websocket::error::closed || our_close_done) {
            if (ec == beast::websocket::error::closed ||
                ws->reason().code != beast::websocket::close_code::none) {
                if (!co_await in->send(close_message(*ws))) receiver_gone = true;
            }
            break;
        }
        if (ec) {
            NOLT_LOG_AT(kWebSocketTarget, end_level(ec, log::Level::err), "WebSocket receive error: {}, closing connection",
                        ec.message());
            break;
        }
        WebSocketMessage m;
        m.kind = ws->got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary;
        m.data = std::move(bytes);
        if (!co_await in->send(std::move(m))) {
            receiver_gone = true;
            break;
        }
    }
    co_return receiver_gone;
}

template <class Ws>
asio::awaitable<void> reader_task(std::shared_ptr<Ws> ws, ShutdownSubscription sd,
                                  std::shared_ptr<MessageQueue> in, std::shared_ptr<ControlStash> stash,
                                  std::shared_ptr<CloseState> closing) {
    auto r = co_await (read_loop(ws, in, stash, closing) || sd.recv());
    const bool stopped = r.index() == 1;
    const bool receiver_gone = !stopped && std::get<0>(r);
    if (receiver_gone)
        NOLT_LOG_AT(kWebSocketTarget, spdlog::level::debug, "WebSocket reader: channel receiver dropped, exiting");
    NOLT_LOG_AT(kWebSocketTarget, spdlog::level::info, "WebSocket reader task ending");
    // Mark the end behind what is queued so users drain it first. A stop drops what the
    // user has not taken: the connection is being torn down.
    if (stopped) {
        in->close();
    } else {
        auto fin = co_await (in->finish() || sd.recv());
        if (fin.index() == 1) in->close();
    }
}

}  // namespace detail

template <class Ws>
WebSocketConnection WebSocketConnection::spawn(Ws ws_in, PingSchedule schedule, bool share_strand) {
    auto ws = std::make_shared<Ws>(std::move(ws_in));
    // The reader and the writer use the stream at the same time: their tasks run on the
    // stream's own loop (one thread), as does everyone who hands them messages.
    // `share_strand` is from when loops had several threads; every caller now shares.
    (void)share_strand;
    asio::any_io_executor ex = ws->get_executor();
    // A message over the limit makes the protocol layer start the closing handshake, and
    // so does our own Close; a server that never answers must not keep either waiting.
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
            NOLT_LOG_AT(kWebSocketTarget, spdlog::level::trace, "WebSocket pong received");
            m = WebSocketMessage::pong(std::move(bytes));
        } else {
            return;  // a Close is delivered by the reader when the read ends
        }
        auto in = weak_in.lock();
        if (stash->pending.empty() && in && in->try_send(m)) return;
        if (stash->pending.size() >= kControlBacklogLimit) {
            stash->overflowed = true;
            return;
        }
        stash->pending.push_back(std::move(m));
    });

    auto closing = std::make_shared<detail::CloseState>();
    auto writer = spawn_scoped(ex, detail::writer_task(ws, out_state, std::move(sd_writer), closing),
                               "WebSocket writer");
    auto ping = spawn_scoped(ex, detail::ping_task(OutgoingSender(out_state), std::move(sd_ping), std::move(schedule)),
                             "WebSocket ping");
    auto reader = spawn_scoped(ex, detail::reader_task(ws, std::move(sd_reader), in, stash, closing),
                               "WebSocket reader");
    c.task_part.tasks.push_back(std::move(reader));
    c.task_part.tasks.push_back(std::move(writer));
    c.task_part.tasks.push_back(std::move(ping));
    return c;
}

}  // namespace nolt::client
