#include "client/relay/stream_relay.hpp"

#include "client/metrics/counters.hpp"
#include "client/transport/handshake.hpp"
#include "client/transport/websocket_stream.hpp"
#include "common/buffer_pool.hpp"
#include "common/bytes.hpp"
#include "common/log.hpp"
#include "core/protocol/message.hpp"
#include "core/protocol/padding.hpp"

#include <boost/asio/write.hpp>

#include <mutex>

namespace nolt::client {

NOLT_LOG_TARGET(kRelayTarget);

namespace {

using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

struct RelayRatchet {
    explicit RelayRatchet(core::RatchetState s) : state(std::move(s)) {}
    std::mutex mutex;  // held for one encryption or decryption, never across a wait
    core::RatchetState state;
};

struct SharedSender {
    OutgoingSender tx;
    AsyncMutex mutex;
};

// An aborted read or write of the local connection is the relay stopping this task
// because another one ended first (nothing else cancels it or closes the socket while
// the tasks run). Its result is discarded, and a WARN about it would bury the cause that
// ended the relay under a later, false one.
bool stopped_by_relay(const ErrorCode& ec) { return ec == asio::error::operation_aborted; }

// The server's path leads to another kind of endpoint than a relay: say which, so the
// cause is in the log rather than in the bytes the application gets.
std::string not_relay_data(std::uint8_t type) {
    std::string_view kind = "an unknown kind of message";
    switch (type) {
        case core::kPayloadControl: kind = "a multiplexed tunnel's control message"; break;
        case core::kPayloadDnsQuery: kind = "a DNS tunnel's answer"; break;
        case core::kPayloadVirtualIp: kind = "the full tunnel's address assignment"; break;
        default: break;
    }
    return fmt::format("Not relay data: the server sent payload type {} ({}) where relay data (type {}) belongs; "
                       "does the server's path lead to its relay endpoint?",
                       type, kind, core::kPayloadData);
}

asio::awaitable<Status> send_close(SharedSender& sender) {
    auto held = co_await sender.mutex.lock();
    if (!held) co_return fail(Error("WebSocket sender closed"));
    co_return co_await WebSocketConnection::send(sender.tx, WebSocketMessage::close());
}

asio::awaitable<Status> relay_local_to_remote(tcp::socket& local, SharedSender& sender, bool& close_sent,
                                              RelayRatchet& ratchet) {
    for (;;) {
        // Read behind room for the message header: padded, sealed and sent from this one
        // pooled buffer, which the writer gives back once it is on the wire.
        std::vector<std::uint8_t> buf = BufferPool::take();
        buf.resize(core::kSealedHeaderSize + kRelayReadChunk);
        const auto room = asio::buffer(buf.data() + core::kSealedHeaderSize, kRelayReadChunk);
        auto [ec, n] = co_await local.async_read_some(room, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || (!ec && n == 0)) {
            BufferPool::give(std::move(buf));
            NOLT_LOG(spdlog::level::debug, "Local connection closed (read 0 bytes); sending WS Close");
            if (co_await send_close(sender)) close_sent = true;
            co_return Status{};
        }
        if (ec) {
            if (!stopped_by_relay(ec)) NOLT_LOG(spdlog::level::warn, "Error reading from local: {}", ec.message());
            co_return fail(Error(ec.message()));
        }
        metrics::record_bytes_up(n);
        buf.resize(core::kSealedHeaderSize + n);
        auto padded = core::pad_tail(buf, core::kSealedHeaderSize);
        if (!padded) co_return fail(make_error("Encryption failed: {}", padded.error().display()));
        {
            std::lock_guard<std::mutex> g(ratchet.mutex);
            auto sealed = ratchet.state.seal_in_place(buf, core::kPayloadData);
            if (!sealed) co_return fail(make_error("Encryption failed: {}", sealed.error().display()));
        }
        auto held = co_await sender.mutex.lock();
        if (!held) co_return fail(Error("WebSocket sender closed"));
        WebSocketMessage m = WebSocketMessage::binary(std::move(buf));
        auto sent = co_await WebSocketConnection::send(sender.tx, std::move(m));
        if (!sent) {
            // A stopped send throws instead of failing: a failure here is a real one.
            NOLT_LOG(spdlog::level::warn, "Error sending WebSocket frame: {}", sent.error().one_line());
            co_return sent;
        }
        NOLT_LOG(spdlog::level::debug, "Relayed {} bytes local->remote", n);
    }
}

// A message that cannot be opened ends the stream: dropping it would corrupt the bytes
// the client sees. A normal end (server Close, reader gone) lets the writer deliver what
// is queued first.
asio::awaitable<Status> relay_remote_to_local(IncomingReceiver& incoming, RelayRatchet& ratchet,
                                              Queue<Bytes>& local_queue, Watch<bool>& writer_done) {
    auto drain = [&]() -> asio::awaitable<void> {
        if (co_await local_queue.finish()) (void)co_await writer_done.wait_until([](bool d) { return d; });
    };
    for (;;) {
        auto msg = co_await incoming.receive();
        if (!msg) {
            NOLT_LOG(spdlog::level::debug, "WebSocket read returned None");
            co_await drain();
            co_return Status{};
        }
        switch (msg->kind) {
            case WebSocketMessage::Kind::Close:
                NOLT_LOG(spdlog::level::debug, "WebSocket closed by server");
                co_await drain();
                co_return Status{};
            case WebSocketMessage::Kind::Binary:
                break;
            default:
                NOLT_LOG(spdlog::level::debug, "Unexpected WebSocket message type");
                continue;
        }
        // Opened where it was read; the bytes for the local side stay in that buffer.
        auto rm = core::RatchetMessage::view(msg->data);
        if (!rm) {
            NOLT_LOG(spdlog::level::warn, "Failed to deserialize RatchetMessage: {}", rm.error().one_line());
            co_return fail(make_error("Failed to deserialize RatchetMessage: {}", rm.error().message()));
        }
        Result<std::span<std::uint8_t>, core::CoreError> plain = std::span<std::uint8_t>{};
        {
            std::lock_guard<std::mutex> g(ratchet.mutex);
            plain = ratchet.state.open_in_place(*rm);
        }
        if (!plain) {
            NOLT_LOG(spdlog::level::warn, "Decryption failed: {}", plain.error().display());
            co_return fail(make_error("Decryption failed: {}", plain.error().display()));
        }
        // Anything but relay data is another endpoint's answer (the full tunnel's address
        // assignment, a multiplexed tunnel's control): its bytes are not the destination's.
        if (const auto type = rm->header.payload_type; type != core::kPayloadData) {
            const std::string what = not_relay_data(type);
            NOLT_LOG(spdlog::level::warn, "{}", what);
            co_return fail(Error(what));
        }
        auto data = core::unpadded(*plain);
        if (!data) {
            NOLT_LOG(spdlog::level::warn, "Unpad failed: {}", data.error().display());
            co_return fail(make_error("Unpad failed: {}", data.error().display()));
        }
        // Moving the vector keeps its storage, so the view stays valid in the shared owner.
        const std::span<const std::uint8_t> part = *data;
        Bytes out(BufferPool::share(std::move(msg->data)), part);
        if (!co_await local_queue.send(std::move(out))) {
            NOLT_LOG(spdlog::level::debug, "Local writer channel closed");
            co_return Status{};
        }
    }
}

asio::awaitable<Status> relay_local_writer(tcp::socket& local, Queue<Bytes>& local_queue,
                                           Watch<bool>& writer_done) {
    for (;;) {
        auto buf = co_await local_queue.receive();
        if (!buf) {
            writer_done.set(true);
            co_return Status{};
        }
        metrics::record_bytes_down(buf->size());
        const auto bytes = asio::buffer(buf->data(), buf->size());
        auto [ec, n] = co_await asio::async_write(local, bytes, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            if (!stopped_by_relay(ec)) NOLT_LOG(spdlog::level::warn, "Error writing to local: {}", ec.message());
            local_queue.close();
            writer_done.set(true);
            co_return fail(Error(ec.message()));
        }
        NOLT_LOG(spdlog::level::debug, "Relayed {} bytes remote->local", buf->size());
    }
}

}  // namespace

asio::awaitable<Result<core::RatchetState>> StreamRelay::handshake(IncomingReceiver& incoming,
                                                                   OutgoingSender& outgoing,
                                                                   const core::IdentityKeyPair& identity,
                                                                   const core::X3DHPublicBundle& bundle,
                                                                   std::string_view host, std::uint16_t port,
                                                                   const ServerIdentityConfig& settings) {
    static const HandshakeVariant variant = HandshakeVariant::stream_relay();
    co_return co_await client_handshake(incoming, outgoing, identity, bundle, host, port, settings, variant);
}

asio::awaitable<Result<StreamRelay>> StreamRelay::connect(std::shared_ptr<const ServerTarget> server) {
    const ServerTarget& s = *server;
    NOLT_LOG(spdlog::level::info, "Connecting StreamRelay to {}:{}{}", s.host, s.port, s.path);
    auto timer = metrics::HandshakeTimer::start();
    auto ws = co_await connect_websocket(s.host, s.port, s.path, s.fingerprint, s.sni_hostname, s.resumption, std::nullopt);
    if (!ws) co_return fail(std::move(ws).error().context("Failed to establish WebSocket connection"));
    NOLT_LOG(spdlog::level::debug, "WebSocket connection established");
    auto conn = WebSocketConnection::spawn(std::move(*ws));
    auto state = co_await handshake(conn.incoming, conn.outgoing, *s.client_identity, *s.bundle, s.host, s.port, s.identity);
    if (!state) co_return fail(std::move(state).error());
    NOLT_LOG(spdlog::level::info, "StreamRelay X3DH handshake completed successfully");
    std::move(timer).finish();
    co_return StreamRelay(std::move(*state), std::move(conn));
}

asio::awaitable<Status> StreamRelay::send_frame(std::span<const std::uint8_t> data) {
    auto padded = core::pad(data);
    if (!padded) co_return fail(make_error("Padding failed: {}", padded.error().display()));
    auto msg = ratchet.encrypt(*padded, core::kPayloadData);
    if (!msg) co_return fail(make_error("Double Ratchet encryption failed: {}", msg.error().display()));
    auto wire = msg->to_bytes();
    if (!wire) co_return fail(std::move(wire).error().context("Failed to serialize RatchetMessage"));
    WebSocketMessage m = WebSocketMessage::binary(std::move(*wire));
    auto sent = co_await WebSocketConnection::send(ws.outgoing, std::move(m));
    if (!sent) co_return fail(std::move(sent).error().context("Failed to send WebSocket frame"));
    NOLT_LOG(spdlog::level::debug, "Sent frame: {} bytes plaintext", data.size());
    co_return Status{};
}

asio::awaitable<void> StreamRelay::relay(tcp::socket local, StreamRelayTiming timing) && {
    NOLT_LOG(spdlog::level::info, "Starting bidirectional relay");
    RelayRatchet shared_ratchet(std::move(ratchet));
    SharedSender sender{std::move(ws.outgoing), {}};
    IncomingReceiver incoming = std::move(ws.incoming);
    Queue<Bytes> local_queue(co_await asio::this_coro::executor, kRelayLocalQueue);
    Watch<bool> writer_done{false};
    bool close_sent = false;
    try {
        auto first = co_await (relay_local_to_remote(local, sender, close_sent, shared_ratchet) ||
                               relay_remote_to_local(incoming, shared_ratchet, local_queue, writer_done) ||
                               relay_local_writer(local, local_queue, writer_done));
        const Status& outcome = std::visit([](const Status& s) -> const Status& { return s; }, first);
        if (outcome)
            NOLT_LOG(spdlog::level::debug, "First relay task exited cleanly");
        else
            NOLT_LOG(spdlog::level::warn, "First relay task errored: {}", outcome.error().one_line());
    } catch (const std::exception& e) {
        NOLT_LOG(spdlog::level::debug, "First relay task join error: {}", e.what());
    }
    boost::system::error_code ignored;
    local.close(ignored);
    if (!close_sent) (void)co_await send_close(sender);
    co_await sleep_for(timing.close_linger);
    NOLT_LOG(spdlog::level::info, "Relay completed");
}

}  // namespace nolt::client
