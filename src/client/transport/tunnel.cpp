/*
 * Brings up one VPN connection and runs its receiving side. connect_tunnel races establish
 * (WebSocket, then key handshake) against a time limit, starts tunnel_receive_loop as a separate
 * task, then waits a bounded time for the address the server assigns. The loop decrypts binary
 * messages and routes them by payload type: an address goes to a one-slot queue read by
 * connect_tunnel, data frames go to the queue that TunnelConnection hands out. The ratchet state
 * is shared with the sending side under its mutex, and `alive` tells the holder when the WebSocket
 * has ended.
 */
#include "client/transport/tunnel.hpp"

#include "client/transport/websocket_stream.hpp"
#include "common/buffer_pool.hpp"
#include "common/debug_text.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"

#include "client/config/file_text.hpp"
#include "client/transport/file_worker.hpp"
#include "client/transport/known_hosts.hpp"
#include "client/metrics/counters.hpp"
#include "core/crypto/bundle.hpp"
#include "core/crypto/identity.hpp"
#include "core/protocol/padding.hpp"

#include <boost/asio/steady_timer.hpp>

namespace nolt::client {

NOLT_LOG_TARGET(kTunnelTarget);

// If nobody took the queue, closing it makes the receive loop's next send fail, which ends the
// loop. After take_frame_receiver the pointer is null and closing is up to the taker.
TunnelConnection::~TunnelConnection() {
    if (frame_rx) frame_rx->close();
}

// The exchange under the lock gives the queue to one caller; a later call gets null.
std::shared_ptr<FrameQueue> TunnelConnection::take_frame_receiver() {
    std::lock_guard<std::mutex> g(frame_rx_mutex);
    return std::exchange(frame_rx, nullptr);
}

std::string format_optional_address(const std::optional<boost::asio::ip::address_v4>& a) {
    return a ? fmt::format("Some({})", a->to_string()) : std::string("None");
}

std::string format_address_list(const std::vector<boost::asio::ip::address>& list) {
    std::vector<std::string> parts;
    for (const auto& a : list) parts.push_back(a.to_string());
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

// The shared pointers are taken by value, so the coroutine's frame keeps the queues, ratchet and
// flag alive after connect_tunnel has returned. A message that can't be parsed, opened or decoded
// is logged and skipped; a closed channel or frame queue, a close message or a lock that can't be
// had ends the loop.
asio::awaitable<void> tunnel_receive_loop(IncomingReceiver incoming, std::shared_ptr<FrameQueue> frames,
                                          std::shared_ptr<SharedRatchet> ratchet,
                                          std::shared_ptr<AddressQueue> addresses,
                                          std::shared_ptr<std::atomic<bool>> alive) {
    NOLT_LOG(spdlog::level::info, "Starting tunnel receive loop (multiplexed mode)");
    bool delivered = false;
    for (;;) {
        auto msg = co_await incoming.receive();
        if (!msg) {
            NOLT_LOG(spdlog::level::info, "WebSocket channel closed - receive loop ending");
            // Cleared before the queues are finished, so a reader woken by the end marker already
            // sees false.
            alive->store(false, std::memory_order_seq_cst);
            break;
        }
        if (msg->kind == WebSocketMessage::Kind::Close) {
            NOLT_LOG(spdlog::level::info, "WebSocket closed by server");
            alive->store(false, std::memory_order_seq_cst);
            break;
        }
        if (!msg->is_binary()) continue;

        // Opened where it was read: the frames handed on are parts of the same buffer.
        auto rm = core::RatchetMessage::view(msg->data);
        if (!rm) {
            NOLT_LOG(spdlog::level::warn, "Failed to deserialize RatchetMessage: {}", untrusted(rm.error().one_line()));
            continue;
        }
        // Free nearly always (the uplink holds it for one seal at a time): taken at once.
        std::optional<AsyncMutex::Guard> held = ratchet->mutex.try_lock();
        if (!held) held = co_await ratchet->mutex.lock();
        if (!held) break;  // the session is being torn down
        auto plain = ratchet->state.open_in_place(*rm);
        // Released before the sends below, which can suspend on a full queue; holding it there
        // would stop the uplink from sealing.
        held->unlock();
        if (!plain) {
            NOLT_LOG(spdlog::level::warn, "Decryption failed: {}", plain.error().display());
            continue;
        }

        if (rm->header.payload_type == core::kPayloadVirtualIp) {
            auto data = core::unpadded(*plain);
            if (!data) {
                NOLT_LOG(spdlog::level::warn, "Failed to unpad VirtualIp frame: {}", data.error().display());
                continue;
            }
            auto vip = core::parse_virtual_ip(*data);
            if (!vip) {
                NOLT_LOG(spdlog::level::warn, "Failed to deserialize VirtualIp: {}", untrusted(vip.error().one_line()));
                continue;
            }
            NOLT_LOG(spdlog::level::info, "Received VirtualIp assignment: ipv4={}, dns={}, mtu={}",
                 format_optional_address(vip->ipv4), format_address_list(vip->dns_servers), vip->mtu);
            // connect_tunnel reads at most one assignment, so a later one is logged and dropped.
            // After a failed send `delivered` stays false, and the next assignment is tried again.
            if (delivered) continue;
            bool sent = co_await addresses->send(std::move(*vip));
            if (sent)
                delivered = true;
            else
                NOLT_LOG(spdlog::level::warn, "Failed to send VirtualIp to connect: {}", "channel closed");
            continue;
        }

        auto data = core::unpadded(*plain);
        if (!data) {
            NOLT_LOG(spdlog::level::warn, "Failed to unpad data frame: {}", data.error().display());
            continue;
        }
        // Moving the vector keeps its storage, so the view stays valid in the shared owner.
        const std::span<const std::uint8_t> part = *data;
        auto decoded = core::decode_frames(Bytes(BufferPool::share(std::move(msg->data)), part));
        if (decoded.frames.empty()) {
            NOLT_LOG(spdlog::level::warn, "Failed to decode multiplexed frames");
            continue;
        }
        // With 1200 of 1400 bytes decoded, the frames from the first 1200 still go on and the last
        // 200 are dropped.
        if (decoded.consumed < data->size())
            NOLT_LOG(spdlog::level::warn, "Partially decoded multiplexed frames ({} of {} bytes)", decoded.consumed,
                 data->size());
        bool handed = true;
        for (auto& f : decoded.frames) {
            // Waiting here on a full queue holds back the next receive, so a slow reader slows the
            // loop instead of letting frames pile up in memory.
            if (!co_await frames->send(std::move(f))) {
                NOLT_LOG(spdlog::level::warn, "Failed to send frame to TUN device: {}", "channel closed");
                handed = false;
                break;
            }
        }
        if (!handed) break;
    }
    NOLT_LOG(spdlog::level::info, "Tunnel receive loop ended");
    (void)co_await frames->finish();
    // An end marker, not a close: an assignment still in the slot must reach a connect
    // whose wait has not begun yet. The connect closes the queue on every way out, so
    // this never waits for ever.
    (void)co_await addresses->finish();
}

namespace {

// Everything up to the handshake's end; bounded by the caller.
struct Established {
    WebSocketConnection conn;
    core::RatchetState state;
};

// Fills `out` just before returning success, so a caller that sees success may dereference it.
// After a failed handshake the connection is destroyed with this frame.
asio::awaitable<Status> establish(std::optional<Established>& out, const ServerTarget& s,
                                  std::optional<asio::ip::tcp::endpoint> resolved, PingSchedule ping) {
    auto ws = co_await connect_websocket(s.host, s.port, s.path, s.fingerprint, s.sni_hostname, s.resumption, resolved);
    if (!ws) co_return fail(std::move(ws).error().context("Failed to establish WebSocket connection"));
    NOLT_LOG(spdlog::level::info, "WebSocket connection established");
    // Spawned before the handshake, which exchanges its messages through the connection's incoming
    // and outgoing channels and not the WebSocket itself.
    auto conn = WebSocketConnection::spawn(std::move(*ws), std::move(ping));
    auto state = co_await tunnel_handshake(conn.incoming, conn.outgoing, *s.client_identity, *s.bundle, s.host, s.port,
                                           s.identity);
    if (!state) co_return fail(std::move(state).error());
    out.emplace(Established{std::move(conn), std::move(*state)});
    co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<const ServerTarget>>> load_tunnel_target(
    ServerUrl url, ClientConfig config, std::shared_ptr<tls::ResumptionStore> store) {
    // These refer to the coroutine's own copy of `config`, and the lambda captures them by
    // reference; they hold because the frame stays suspended while the worker runs.
    const std::filesystem::path& identity_key_file = config.identity_key_file;
    const std::optional<std::filesystem::path>& prekey_bundle = config.prekey_bundle;
    struct Loaded {
        core::IdentityKeyPair identity;
        core::X3DHPublicBundle bundle;
    };
    // The blocking reads run on the file worker so that they don't hold up the calling executor.
    // The key is loaded before the bundle setting is tested, so with both missing the key's error
    // is the one reported.
    auto loaded = co_await run_blocking(file_worker(), [&]() -> Result<Loaded> {
        auto identity = core::load_identity_key_file(identity_key_file);
        if (!identity) {
            // The file is named, as the bundle's errors name theirs: the loader's text
            // alone ("No such file or directory") does not say which file to look for.
            return fail(identity.error().context(
                fmt::format("Failed to load identity key: {}", debug_quoted(escape_untrusted_path(identity_key_file)))));
        }
        NOLT_LOG_AT(kTunnelTarget, spdlog::level::debug, "Loaded client identity key");
        if (!prekey_bundle) return fail(Error("Prekey bundle file is required for X3DH authentication"));
        auto text = read_utf8_file(*prekey_bundle, kPrekeyBundleMaxBytes, kPrekeyBundleWhat);
        if (!text)
            return fail(std::move(text).error().context(
                fmt::format("Failed to read prekey bundle file: {}", untrusted_path(*prekey_bundle))));
        auto bundle = core::read_prekey_bundle(*text);
        if (!bundle)
            return fail(std::move(bundle).error().context(
                fmt::format("Failed to parse prekey bundle from {}", untrusted_path(*prekey_bundle))));
        NOLT_LOG_AT(kTunnelTarget, spdlog::level::debug, "Loaded server prekey bundle");
        return Loaded{std::move(*identity), std::move(*bundle)};
    });
    if (!loaded) co_return fail(std::move(loaded).error());
    // `url` and `config` are moved from only after the worker is done, since it reads paths inside
    // `config`. The values follow the member order of ServerTarget.
    co_return std::make_shared<const ServerTarget>(ServerTarget{
        std::string(ServerPool::kDefaultName), std::move(url.host), url.port, std::move(url.path),
        config.tls_fingerprint, std::move(config.sni_hostname),
        std::make_shared<const core::IdentityKeyPair>(std::move(loaded->identity)),
        std::make_shared<const core::X3DHPublicBundle>(std::move(loaded->bundle)), std::move(config.server_identity),
        std::move(store)});
}

asio::awaitable<Result<std::shared_ptr<TunnelConnection>>> connect_tunnel(
    std::shared_ptr<const ServerTarget> server, std::optional<asio::ip::tcp::endpoint> resolved,
    TunnelConnectOptions options) {
    using namespace asio::experimental::awaitable_operators;
    // The frame owns `server`, so this reference stays valid across each co_await.
    const ServerTarget& s = *server;
    NOLT_LOG(spdlog::level::info, "Connecting VPN tunnel to {}:{}{}", s.host, s.port, s.path);
    auto timer = metrics::HandshakeTimer::start();

    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, options.connect_limit);
    std::optional<Established> est;
    // The || operator takes whichever side finishes first and cancels the other. A failed
    // establish also counts as finished, so its error comes back at index 0 at once, while index 1
    // means the limit ran out. The limit bounds all the steps together, not each one.
    auto raced = co_await (establish(est, s, resolved, std::move(options.ping)) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1)
        co_return fail(make_error("Connecting to {}:{} timed out after {} ms (TCP, TLS, WebSocket and handshake)",
                                  s.host, s.port, options.connect_limit.count()));
    auto established = std::get<0>(std::move(raced));
    if (!established) co_return fail(std::move(established).error());
    NOLT_LOG(spdlog::level::info, "VPN tunnel X3DH handshake completed successfully");

    auto frames = std::make_shared<FrameQueue>(ex, kTunnelFrameQueueCapacity);
    auto addresses = std::make_shared<AddressQueue>(ex, 1);
    // Covers exits by exception as well, which the explicit close after the wait would miss.
    struct CloseOnExit {
        std::shared_ptr<AddressQueue> q;
        ~CloseOnExit() { q->close(); }
    } close_addresses{addresses};
    auto ratchet = std::make_shared<SharedRatchet>(ex, std::move(est->state));
    auto alive = std::make_shared<std::atomic<bool>>(true);
    // Only `incoming` is moved here; the writer, tasks and shutdown sender stay in `est` until the
    // connection object takes them.
    nolt::spawn(options.receive_executor.value_or(ex),
                tunnel_receive_loop(std::move(est->conn.incoming), frames, ratchet, addresses, alive),
                "tunnel receive loop");

    std::optional<core::VirtualIp> assignment;
    asio::steady_timer wait(ex, options.address_wait);
    auto got = co_await (addresses->receive() || wait.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 without a value means the receive loop ended first, for example because the server
    // closed. Neither that nor a timeout fails the connect: the tunnel is returned without an
    // address.
    if (got.index() == 0) {
        assignment = std::get<0>(std::move(got));
        if (!assignment) NOLT_LOG(spdlog::level::warn, "VirtualIp channel closed without receiving assignment");
    } else {
        NOLT_LOG(spdlog::level::warn, "Timeout waiting for VirtualIp assignment from server");
    }
    // From here a late assignment meets a closed queue, so its send fails and the loop goes on
    // with data frames instead of filling a slot nobody reads.
    addresses->close();
    if (assignment)
        NOLT_LOG(spdlog::level::info, "Received VirtualIp assignment: ipv4={}, gateway={}, dns={}, mtu={}",
             format_optional_address(assignment->ipv4), format_optional_address(assignment->gateway_ip),
             format_address_list(assignment->dns_servers), assignment->mtu);
    // Comes after the address wait, so the measured span includes it; the error returns above
    // leave without calling finish().
    std::move(timer).finish();

    auto tc = std::make_shared<TunnelConnection>();
    tc->writer = std::move(est->conn.outgoing);
    tc->tasks = std::move(est->conn.task_part.tasks);
    tc->shutdown = std::move(est->conn.task_part.shutdown_tx);
    tc->ratchet = ratchet;
    tc->alive = alive;
    // The receive loop and this object share one queue, so frames that arrive before anyone takes
    // the receiver wait in it, up to its capacity.
    tc->frame_rx = frames;
    // Without an assignment these fields keep their defaults, and the caller still gets a
    // connection.
    if (assignment) {
        tc->ipv4 = assignment->ipv4;
        tc->gateway_ip = assignment->gateway_ip;
        tc->mtu = assignment->mtu;
    }
    co_return tc;
}

}  // namespace nolt::client
