#pragma once
// A multiplexed tunnel: one encrypted WebSocket to one server carrying many proxied TCP
// connections, each a numbered flow with its own send credit.
//
//   auto t = co_await connect_mux_tunnel(host, port, "/mux", fp, sni, key, bundle, ids, store);
//   auto flow = co_await MuxTunnel::open_flow(*t, "example.com", 443);   // 0-RTT: no wait
//   co_await relay_mux_flow(std::move(socket), peer, "example.com:443", *t);
//
// Tasks: per tunnel a receive task (decrypts, dispatches frames, ends the tunnel) and a
// keepalive task (a Ping every 3 to 7 s); per flow opened with open_flow an uplink pump.
// A relay opens its flow with open_direct_flow instead and sends from its own task
// (FlowUplink): a chunk goes from the client's socket into the WebSocket's queue in one
// buffer, with no queue, pump or copy between. Every task holds the
// tunnel weakly and takes it only for one message, so the record (and with it the
// WebSocket) goes with its last user handle, whether or not its tasks have run since;
// a task that held it would be kept waiting by the very connection the record keeps open.
// Every sender takes the send lock first and keeps it until its message is queued on the
// WebSocket, taking the ratchet lock inside only to encrypt, so queue order is encryption
// order.
#include "client/config/sections.hpp"
#include "client/mux/flow_queue.hpp"
#include "client/transport/server_pool.hpp"
#include "client/transport/tunnel.hpp"
#include "client/transport/websocket.hpp"
#include "common/async.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "core/crypto/bundle.hpp"
#include "core/crypto/identity.hpp"
#include "core/crypto/ratchet.hpp"
#include "client/transport/flow_window.hpp"
#include "core/protocol/message.hpp"
#include "core/protocol/multiplex.hpp"
#include "tls/resumption.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nolt::client {

inline constexpr std::string_view kMuxTarget = "nolt::socks5_tunnel";
inline constexpr std::size_t kFlowQueueCapacity = 256;
inline constexpr std::size_t kFlowReadChunk = 8190;
// Room a direct flow's user leaves before a chunk's bytes in its buffer: the sealed
// message's header and the frame's header are written there, so the chunk is framed,
// padded and encrypted where it was read.
inline constexpr std::size_t kFlowChunkHeadroom = core::kSealedHeaderSize + core::kFrameHeaderSize;

// The tunnel's clocks and limits; tests shorten them or drive the clock.
struct MuxTiming {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds receive_timeout{21000};
    std::chrono::milliseconds credit_stall{60000};
    std::chrono::milliseconds keepalive_min{3000};
    std::chrono::milliseconds keepalive_max{7000};
    // Monotonic time; empty: the steady clock.
    std::function<Clock::time_point()> now;

    Clock::time_point current() const { return now ? now() : Clock::now(); }
};

// The session's ratchet. Held only for one encryption or decryption, never across a
// suspension, so a plain mutex serves (and costs far less than an awaited one).
struct MuxRatchet {
    explicit MuxRatchet(core::RatchetState s) : state(std::move(s)) {}
    std::mutex mutex;
    core::RatchetState state;
};

// The sending side, shared by every sender of the tunnel; copies share all three parts.
struct MuxWriter {
    OutgoingSender ws_tx;
    std::shared_ptr<MuxRatchet> ratchet;
    std::shared_ptr<AsyncMutex> send_lock;

    // Encrypts an already framed and padded plaintext and queues it as one binary
    // message (waiting for room). Errors: the core's encryption or serialisation error,
    // "WebSocket sender closed".
    asio::awaitable<Status> send_frame(std::vector<std::uint8_t> plaintext, std::uint8_t payload_type) const;
    // The same for a plaintext laid out after core::kSealedHeaderSize bytes of room in a
    // pooled buffer: sealed where it lies and queued as it is, no copy.
    asio::awaitable<Status> send_sealed(std::vector<std::uint8_t> buffer, std::uint8_t payload_type) const;
};

class MuxTunnel;

// The client-to-server half of a flow opened with open_direct_flow: its user frames,
// seals and queues each chunk on the WebSocket itself, waiting for credit as a pump
// would. One sender at a time.
class FlowUplink {
public:
    FlowUplink() = default;
    FlowUplink(std::uint32_t flow_id, std::weak_ptr<MuxTunnel> tunnel, std::shared_ptr<FlowWindow> window,
               std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms, std::chrono::milliseconds credit_stall)
        : flow_id_(flow_id),
          tunnel_(std::move(tunnel)),
          window_(std::move(window)),
          last_activity_ms_(std::move(last_activity_ms)),
          credit_stall_(credit_stall) {}

    // `message`: kFlowChunkHeadroom bytes of room, then the chunk (taken from the buffer
    // pool, given back once sent). A chunk larger than the credit goes as several frames.
    // Errors: "Flow {} closed" (the window closed while waiting for credit), "Flow {}
    // closed: credit stall" (no credit for the stall limit: the flow is closed), "Mux
    // tunnel released", or the writer's.
    asio::awaitable<Status> send(std::vector<std::uint8_t> message);
    bool valid() const { return window_ != nullptr; }

private:
    asio::awaitable<Status> send_frame(std::vector<std::uint8_t> message, std::size_t len);

    std::uint32_t flow_id_ = 0;
    std::weak_ptr<MuxTunnel> tunnel_;
    std::shared_ptr<FlowWindow> window_;
    std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms_;
    std::chrono::milliseconds credit_stall_{60000};
};

// Client-to-server half of a flow. Releasing it lets the pump send what is queued and end.
class FlowSender {
public:
    FlowSender() = default;
    explicit FlowSender(std::shared_ptr<EndableQueue<std::vector<std::uint8_t>>> q) : q_(std::move(q)) {}
    FlowSender(FlowSender&&) noexcept = default;
    FlowSender& operator=(FlowSender&& o) noexcept;
    ~FlowSender();
    // Waits for room; false once the pump has ended. An empty vector is accepted and dropped.
    asio::awaitable<bool> send(std::vector<std::uint8_t> bytes);
    void reset();
    bool valid() const { return q_ != nullptr; }

private:
    std::shared_ptr<EndableQueue<std::vector<std::uint8_t>>> q_;
};

// Server-to-client half of a flow. Releasing it makes the next frame for the flow close it.
class FlowReceiver {
public:
    FlowReceiver() = default;
    explicit FlowReceiver(std::shared_ptr<EndableQueue<Bytes>> q) : q_(std::move(q)) {}
    FlowReceiver(FlowReceiver&&) noexcept = default;
    FlowReceiver& operator=(FlowReceiver&& o) noexcept;
    ~FlowReceiver();
    // The next payload; nullopt once the flow's entry was removed and the queue drained.
    asio::awaitable<std::optional<Bytes>> receive();
    std::optional<Bytes> try_receive();
    void reset();
    bool valid() const { return q_ != nullptr; }

private:
    std::shared_ptr<EndableQueue<Bytes>> q_;
};

// What the flow's handle and its pump share: whichever of the two finishes last sends
// the flow's CloseFlow, so it follows every chunk the pump still held.
struct FlowEnd {
    static constexpr std::uint8_t kHandleDropped = 1;
    static constexpr std::uint8_t kPumpDone = 2;
    std::atomic<std::uint8_t> state{0};
    // true for the caller that completed both.
    bool mark(std::uint8_t bit) { return (state.fetch_or(bit, std::memory_order_acq_rel) | bit) == 3; }
};

// The handle a flow's user holds. Dropping it tells the server (CloseFlow).
class MuxFlow {
public:
    MuxFlow() = default;
    MuxFlow(MuxFlow&& o) noexcept;
    MuxFlow& operator=(MuxFlow&& o) noexcept;
    ~MuxFlow();

    std::uint32_t flow_id() const { return flow_id_; }
    // Each taken once, for the life of the flow.
    FlowSender take_to_tunnel() { return std::move(to_tunnel_); }
    FlowReceiver take_from_tunnel() { return std::move(from_tunnel_); }
    // A flow from open_direct_flow only (otherwise not valid()).
    FlowUplink take_uplink() { return std::move(uplink_); }

private:
    friend class MuxTunnel;
    void release();
    std::weak_ptr<MuxTunnel> tunnel_;
    FlowSender to_tunnel_;
    FlowReceiver from_tunnel_;
    FlowUplink uplink_;
    std::uint32_t flow_id_ = 0;
    std::shared_ptr<FlowEnd> end_;
};

class MuxTunnel : public std::enable_shared_from_this<MuxTunnel> {
public:
    using Clock = std::chrono::steady_clock;
    // Completion of an opener waiting for FlowCreated; its receiver may be gone.
    using AckSender = std::function<void(Status)>;

    struct FlowEntry {
        std::shared_ptr<EndableQueue<Bytes>> dispatch_tx;
        std::shared_ptr<FlowWindow> window;
        std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms;
    };

    // The record around a connection whose handshake has finished; starts no task.
    static std::shared_ptr<MuxTunnel> create(Executor ex, OutgoingSender ws_tx, core::RatchetState state,
                                             WebSocketTasks ws_tasks, MuxTiming timing = {});
    // Starts the receive task (owning `incoming`) and the keepalive task, detached.
    static void start(const std::shared_ptr<MuxTunnel>& tunnel, IncomingReceiver incoming);

    MuxTunnel(const MuxTunnel&) = delete;
    MuxTunnel& operator=(const MuxTunnel&) = delete;
    // Ends what shutdown() ends: no task is left to do it once the record is gone.
    ~MuxTunnel();

    // --- accessors, none waits
    bool is_alive() const { return alive_.load(std::memory_order_seq_cst); }
    // Completes once the tunnel is given up (receive loop ended or shut down).
    asio::awaitable<void> wait_dead() const { (void)co_await dead_.wait_until([](bool dead) { return dead; }); }
    std::size_t active_flows() const { return active_flows_.load(std::memory_order_relaxed); }
    std::uint64_t bytes_transferred() const { return bytes_transferred_->load(std::memory_order_relaxed); }
    Clock::duration age() const { return timing_.current() - created_at_; }
    std::uint64_t elapsed_ms() const;
    // Flows whose data moved within `window`; the largest count when the flow table is
    // busy at that moment, so a busy tunnel is never taken for an idle one.
    std::size_t recently_active_flows(Clock::duration window) const;
    const MuxWriter& writer() const { return writer_; }
    const MuxTiming& timing() const { return timing_; }
    Executor executor() const { return ex_; }

    // --- flows
    // Errors: "Mux tunnel receive loop is dead — reconnect required", "Mux tunnel has used
    // up its flow ids — reconnect required", or CreateFlow's send error.
    // `on_created`, when given, hears the server's FlowCreated or FlowFailed for it.
    static asio::awaitable<Result<MuxFlow>> open_flow(std::shared_ptr<MuxTunnel> tunnel, std::string host,
                                                      std::uint16_t port, AckSender on_created);
    static asio::awaitable<Result<MuxFlow>> open_flow(std::shared_ptr<MuxTunnel> tunnel, std::string host,
                                                      std::uint16_t port) {
        return open_flow(std::move(tunnel), std::move(host), port, AckSender{});
    }
    // The same without a pump: the flow's user sends through take_uplink(), from its own
    // task (best on the tunnel's loop), and take_to_tunnel() is not valid.
    static asio::awaitable<Result<MuxFlow>> open_direct_flow(std::shared_ptr<MuxTunnel> tunnel, std::string host,
                                                             std::uint16_t port);
    // Takes the flow out of the table: window closed, dispatch queue ended after what it holds.
    void remove_flow(std::uint32_t flow_id);
    // remove_flow, forget the pending ACK, then CloseFlow.
    asio::awaitable<void> close_flow(std::uint32_t flow_id);
    // Closes every flow idle for longer than `idle` and returns how many.
    asio::awaitable<std::size_t> reap_idle_flows(Clock::duration idle);
    // Returns `bytes` of credit to the server; a failure is only logged.
    asio::awaitable<void> send_window_update(std::uint32_t flow_id, std::uint32_t bytes);
    // Marks the tunnel dead, fails waiting openers, ends every flow. Sends nothing and
    // leaves the WebSocket open until the last handle goes.
    void shutdown();

    // --- seams for the receive side and tests
    void add_pending_ack(std::uint32_t flow_id, AckSender done);
    std::size_t pending_ack_count() const;
    bool has_flow(std::uint32_t flow_id) const;
    // The flow's send credit left; nullopt when it has no entry.
    std::optional<std::size_t> flow_credit(std::uint32_t flow_id) const;
    void add_transferred_bytes(std::uint64_t n) { bytes_transferred_->fetch_add(n, std::memory_order_relaxed); }
    void set_next_flow_id(std::uint32_t id) { next_flow_id_.store(id, std::memory_order_relaxed); }
    std::uint32_t next_flow_id() const { return next_flow_id_.load(std::memory_order_relaxed); }

    // One decrypted, unpadded plaintext: the frame it starts with goes to its flow or to
    // the control handler. Bytes after the first frame are ignored.
    asio::awaitable<void> dispatch_plaintext(Bytes plain);
    asio::awaitable<void> dispatch_data_frame(std::uint32_t flow_id, Bytes payload);
    asio::awaitable<void> dispatch_control_frame(std::span<const std::uint8_t> payload);

    // The receive loop; returns only with the reason the tunnel was given up (or
    // "Mux tunnel released" once no handle is left).
    static asio::awaitable<Error> receive_loop(std::weak_ptr<MuxTunnel> tunnel, IncomingReceiver& incoming);
    // One message of the server's: the reason to give the tunnel up, or nullopt to go on.
    static asio::awaitable<std::optional<Error>> handle_message(const std::shared_ptr<MuxTunnel>& tunnel,
                                                                WebSocketMessage msg);

private:
    MuxTunnel(Executor ex, MuxTiming timing);
    friend class MuxFlow;
    static asio::awaitable<Result<MuxFlow>> open_flow_with(std::shared_ptr<MuxTunnel> tunnel, std::string host,
                                                           std::uint16_t port, AckSender on_created, bool pump);
    friend asio::awaitable<void> mux_receive_task(std::weak_ptr<MuxTunnel>, IncomingReceiver);
    friend asio::awaitable<void> mux_keepalive_task(std::weak_ptr<MuxTunnel>, Watch<bool>);

    std::vector<std::pair<std::uint32_t, AckSender>> take_pending_acks();
    std::optional<AckSender> take_pending_ack(std::uint32_t flow_id);

    Executor ex_;
    MuxTiming timing_;
    MuxWriter writer_;
    std::atomic<std::uint32_t> next_flow_id_{1};
    mutable std::mutex pending_mu_;
    std::unordered_map<std::uint32_t, AckSender> pending_acks_;
    mutable std::mutex flows_mu_;
    std::unordered_map<std::uint32_t, FlowEntry> flows_;
    std::atomic<bool> alive_{true};
    // Set with alive_ going false, so the keepalive task lets the record go at once.
    Watch<bool> dead_{false};
    std::atomic<std::size_t> active_flows_{0};
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_transferred_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    Clock::time_point created_at_;
    WebSocketTasks ws_tasks_;
};

// The state of one flow's uplink pump.
struct FlowPump {
    std::uint32_t flow_id = 0;
    std::shared_ptr<EndableQueue<std::vector<std::uint8_t>>> queue;
    std::shared_ptr<std::atomic<std::uint64_t>> bytes_transferred;
    std::shared_ptr<FlowWindow> window;
    std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms;
    std::weak_ptr<MuxTunnel> tunnel;
    std::shared_ptr<FlowEnd> end;
    std::chrono::milliseconds credit_stall{60000};
    // Set while the pump waits for credit: when it began waiting.
    std::optional<std::chrono::steady_clock::time_point> parked_since;
};

// --- control senders (payload type 2)
asio::awaitable<Status> send_create_flow(MuxTunnel& tunnel, std::uint32_t flow_id, std::string_view host,
                                         std::uint16_t port);
asio::awaitable<Status> send_close_flow(const MuxWriter& writer, std::uint32_t flow_id);
asio::awaitable<Status> send_window_update_frame(const core::WindowUpdate& update, MuxTunnel& tunnel);

// --- tasks
asio::awaitable<void> mux_receive_task(std::weak_ptr<MuxTunnel> tunnel, IncomingReceiver incoming);
// `dead`: the tunnel's own watch, shared, so the task waits without holding the tunnel.
asio::awaitable<void> mux_keepalive_task(std::weak_ptr<MuxTunnel> tunnel, Watch<bool> dead);
asio::awaitable<void> flow_uplink_task(FlowPump pump);
asio::awaitable<Status> flow_uplink_loop(FlowPump& pump);
// Ends once the pump has waited for credit for `credit_stall` without a break.
asio::awaitable<void> credit_stall_watchdog(const FlowPump& pump);

// --- connecting
// Errors: "Failed to establish multiplexed WebSocket connection" over the connect error,
// or the handshake's own error.
// `path`: the server's multiplexed endpoint (see mux_path_for).
asio::awaitable<Result<std::shared_ptr<MuxTunnel>>> connect_mux_tunnel(std::shared_ptr<const ServerTarget> server,
                                                                       std::string path, MuxTiming timing);

asio::awaitable<Result<core::RatchetState>> mux_handshake(IncomingReceiver& incoming, OutgoingSender& outgoing,
                                                          const core::IdentityKeyPair& identity,
                                                          const core::X3DHPublicBundle& bundle, std::string_view host,
                                                          std::uint16_t port, const ServerIdentityConfig& settings);

// A duration as log lines print it: "60s", or "250ms" below a whole second.
std::string duration_debug(std::chrono::milliseconds d);

// --- the proxies' side of one flow
struct FlowTarget {
    std::string host;
    std::uint16_t port = 0;
};
// Splits "host:port" at the last colon. Errors: "Invalid target format", "Invalid port".
Result<FlowTarget> split_flow_target(std::string_view target);

// Relays one accepted client connection over a new flow until either side ends. Errors
// only before the flow is open. `early`: client bytes already read, sent on the flow first.
asio::awaitable<Status> relay_mux_flow(asio::ip::tcp::socket client, std::string client_addr, std::string target,
                                       std::shared_ptr<MuxTunnel> tunnel, std::string early);
inline asio::awaitable<Status> relay_mux_flow(asio::ip::tcp::socket client, std::string client_addr, std::string target,
                                              std::shared_ptr<MuxTunnel> tunnel) {
    return relay_mux_flow(std::move(client), std::move(client_addr), std::move(target), std::move(tunnel), std::string());
}

}  // namespace nolt::client
