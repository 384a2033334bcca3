#pragma once
// The full-tunnel session: connect (key and bundle, WebSocket, handshake), the detached
// receive task that decrypts every server message, and the wait for the address
// assignment. The TUN device of the full-tunnel run shares the returned record.
#include "client/config/sections.hpp"
#include "client/config/client_config.hpp"
#include "client/config/server_url.hpp"
#include "client/transport/handshake.hpp"
#include "client/transport/server_pool.hpp"
#include "client/transport/websocket.hpp"
#include "common/async.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/protocol/message.hpp"
#include "core/protocol/multiplex.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nolt::client {

inline constexpr std::string_view kTunnelTarget = "nolt::tunnel";
inline constexpr std::uint16_t kDefaultTunnelMtu = 1420;

// The session's ratchet: the receive task decrypts and the TUN uplink encrypts under it.
struct SharedRatchet {
    SharedRatchet(const asio::any_io_executor&, core::RatchetState s) : state(std::move(s)) {}
    AsyncMutex mutex;
    core::RatchetState state;
};

using FrameQueue = Queue<core::MuxFrame>;
// Frames decrypted and waiting for the TUN device. A full queue is back-pressure: the
// receive loop waits, so the WebSocket's reader stops reading and TCP holds the server
// back; it never grows with what the server sends.
inline constexpr std::size_t kTunnelFrameQueueCapacity = 1024;
using AddressQueue = Queue<core::VirtualIp>;

struct TunnelConnection {
    OutgoingSender writer;
    std::vector<ScopedTask> tasks;  // the WebSocket's reader, writer, ping
    ShutdownSender shutdown;
    std::shared_ptr<SharedRatchet> ratchet;
    std::shared_ptr<std::atomic<bool>> alive;
    std::uint16_t mtu = kDefaultTunnelMtu;
    std::optional<boost::asio::ip::address_v4> ipv4;
    std::optional<boost::asio::ip::address_v4> gateway_ip;

    TunnelConnection() = default;
    TunnelConnection(const TunnelConnection&) = delete;
    TunnelConnection& operator=(const TunnelConnection&) = delete;
    // A frame receiver nobody took is closed, so the receive loop never waits for room
    // that will not come.
    ~TunnelConnection();

    bool is_alive() const { return alive->load(std::memory_order_seq_cst); }
    // The receiving end of the frame channel, once; null afterwards. Whoever takes it
    // calls close() on it when done, which ends the receive loop at its next frame.
    std::shared_ptr<FrameQueue> take_frame_receiver();

    // Set at construction; guarded because the run and the TUN device share the record.
    std::shared_ptr<FrameQueue> frame_rx;
    std::mutex frame_rx_mutex;
};

struct TunnelConnectOptions {
    // Bound on connect plus handshake: a server that accepts TCP and then stalls takes
    // the normal failure path instead of hanging the run.
    std::chrono::milliseconds connect_limit{30000};
    std::chrono::milliseconds address_wait{5000};
    PingSchedule ping = PingSchedule::real();
    // Where the receive loop runs (it opens every message the server sends); the
    // connection's own executor when not given. Another loop takes the opening off the
    // thread that runs TLS and the socket.
    std::optional<Executor> receive_executor;
};

// The full tunnel's server as a connect record: `url` with the configuration's TLS and
// identity settings, the identity key and the prekey bundle read on the file worker (a
// slow disk never holds an I/O thread). Errors: "Failed to load identity key: {}",
// "Prekey bundle file is required for X3DH authentication", "Failed to read prekey bundle
// file: {}", "Failed to parse prekey bundle from {}".
asio::awaitable<Result<std::shared_ptr<const ServerTarget>>> load_tunnel_target(
    ServerUrl url, ClientConfig config, std::shared_ptr<tls::ResumptionStore> store);

// Errors: "Failed to establish WebSocket connection", "Connecting to {}:{} timed out after {}
// ms (TCP, TLS, WebSocket and handshake)", or the handshake's own error.
asio::awaitable<Result<std::shared_ptr<TunnelConnection>>> connect_tunnel(
    std::shared_ptr<const ServerTarget> server, std::optional<asio::ip::tcp::endpoint> resolved,
    TunnelConnectOptions options);

// The receive loop: decrypts each message, hands the first address assignment to
// `addresses` and every frame to `frames`, clears `alive` when the connection ends.
asio::awaitable<void> tunnel_receive_loop(IncomingReceiver incoming, std::shared_ptr<FrameQueue> frames,
                                          std::shared_ptr<SharedRatchet> ratchet,
                                          std::shared_ptr<AddressQueue> addresses,
                                          std::shared_ptr<std::atomic<bool>> alive);

// "Some(1.2.3.4)" / "None", as the assignment lines print optional addresses.
std::string format_optional_address(const std::optional<boost::asio::ip::address_v4>& a);
std::string format_address_list(const std::vector<boost::asio::ip::address>& list);

}  // namespace nolt::client
