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
// This header holds what users of a connection need and stays free of Beast; whoever
// opens a connection (needs the complete `TlsWebSocket`) or runs the tasks over another
// stream includes "client/transport/websocket_stream.hpp".
#include "common/async.hpp"
#include "common/result.hpp"
#include "tls/tls_fingerprint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nolt::tls {
class ResumptionStore;
class TlsStream;
}  // namespace nolt::tls

namespace nolt::client {

namespace asio = boost::asio;

inline constexpr std::string_view kWebSocketTarget = "nolt::websocket";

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

// The one-slot shutdown broadcast: each task holds one subscription; a signal, or the
// release of the sender (which closes the broadcast), wakes every subscription.
using ShutdownBroadcast = Broadcast<std::monostate>;
using ShutdownSubscription = ShutdownBroadcast::Receiver;

class ShutdownSender {
public:
    ShutdownSender() : b_(std::in_place) {}
    ShutdownSender(ShutdownSender&& o) noexcept : b_(std::exchange(o.b_, std::nullopt)) {}
    ShutdownSender& operator=(ShutdownSender&& o) noexcept {
        if (this != &o) {
            close();
            b_ = std::exchange(o.b_, std::nullopt);
        }
        return *this;
    }
    ~ShutdownSender() { close(); }

    ShutdownSubscription subscribe() const { return b_->subscribe(); }
    // Nobody left to hear it is no failure: the tasks have ended already.
    void signal() {
        if (b_) (void)b_->send(std::monostate{});
    }

private:
    void close() {
        if (b_) b_->close();
        b_.reset();
    }
    std::optional<ShutdownBroadcast> b_;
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

inline constexpr std::size_t kWriteBufferBytes = 128u << 10;  // 131072
inline constexpr std::chrono::seconds kCloseHandshakeLimit{5};
// Pings and Pongs the protocol layer reports while the incoming queue is full wait here;
// a server that floods them past this many is cut off (see the reader task).
inline constexpr std::size_t kControlBacklogLimit = kWebSocketQueueCapacity;

// ---------------------------------------------------------------------------------------
// The upgrade request

// "{host}:{port}", an IPv6 literal in brackets.
std::string websocket_host_value(std::string_view host, std::uint16_t port);
// Checks what goes into the request line and the Host value.
Status validate_upgrade_request(std::string_view host, std::string_view path);

template <class Next>
class FrameLimitStream;

// The open WebSocket over TLS that every server connection of the client uses (complete
// in "client/transport/websocket_stream.hpp").
using TlsWebSocket =
    boost::beast::websocket::stream<FrameLimitStream<tls::TlsStream>, true>;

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
    std::vector<ScopedTask> tasks;  // reader, writer, ping
    ShutdownSender shutdown_tx;
};

struct WebSocketConnection {
    IncomingReceiver incoming;
    OutgoingSender outgoing;
    WebSocketTasks task_part;

    // Starts the three tasks over `ws` (a `TlsWebSocket` is compiled once, in
    // websocket.cpp; other streams need "client/transport/websocket_stream.hpp"). They
    // run on the stream's own loop: users on that loop hand messages to and from the
    // tasks as queue pushes on one thread, not as wake-ups of another. (`share_strand`
    // no longer changes anything.)
    template <class Ws>
    static WebSocketConnection spawn(Ws ws, PingSchedule schedule = PingSchedule::real(), bool share_strand = false);

    // Queues one message, waiting for room; "WebSocket sender closed" once the writer ended.
    static asio::awaitable<Status> send(OutgoingSender& outgoing, WebSocketMessage msg);
    // Signals the three tasks and waits for reader, writer and ping in that order.
    static asio::awaitable<void> shutdown(WebSocketTasks tasks);
};

extern template WebSocketConnection WebSocketConnection::spawn<TlsWebSocket>(TlsWebSocket, PingSchedule, bool);

namespace detail {
asio::awaitable<void> ping_task(OutgoingSender out, ShutdownSubscription sd, PingSchedule schedule);

// Binary messages laid out as the client's masked frames, back to back in one area,
// for one write: the writer sends whatever queued up behind a message with it.
class FrameBatch {
public:
    // Appends one final, masked binary frame carrying `payload` under a fresh mask.
    void add_binary(std::span<const std::uint8_t> payload);
    // One buffer per frame, in order.
    const std::vector<asio::const_buffer>& frames();
    std::size_t bytes() const { return used_; }
    std::size_t count() const { return spans_.size(); }
    void clear() {
        used_ = 0;
        spans_.clear();
    }

private:
    std::vector<std::uint8_t> area_;  // grown, never cleared: every byte is written before it is sent
    std::size_t used_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset, length
    std::vector<asio::const_buffer> buffers_;
};

// What one write may carry: past these the rest waits for the next write.
inline constexpr std::size_t kBatchMessages = 32;
inline constexpr std::size_t kBatchBytes = 256u << 10;
}  // namespace detail

}  // namespace nolt::client
