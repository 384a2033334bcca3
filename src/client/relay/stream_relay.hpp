#pragma once
// The stream relay: one proxied TCP connection over a WebSocket, handshake and Double
// Ratchet session of its own. Each message carries one padded chunk, no framing.
//
//   auto r = co_await StreamRelay::connect(server);             // a ServerTarget
//   co_await r->send_frame(target_address);       // length-prefixed host, port big-endian
//   auto tasks = std::move(r->ws.task_part);
//   co_await std::move(*r).relay(std::move(client));
//   co_await WebSocketConnection::shutdown(std::move(tasks));
#include "client/config/sections.hpp"
#include "client/transport/server_pool.hpp"
#include "client/transport/websocket.hpp"
#include "common/result.hpp"
#include "core/crypto/bundle.hpp"
#include "core/crypto/identity.hpp"
#include "core/crypto/ratchet.hpp"
#include "tls/resumption.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nolt::client {

inline constexpr std::string_view kRelayTarget = "nolt::stream_relay";
inline constexpr std::size_t kRelayReadChunk = 8190;
inline constexpr std::size_t kRelayLocalQueue = 100;

struct StreamRelayTiming {
    // The pause after the closing Close, so it can leave before the connection goes.
    std::chrono::milliseconds close_linger{50};
};

class StreamRelay {
public:
    StreamRelay(core::RatchetState r, WebSocketConnection c) : ratchet(std::move(r)), ws(std::move(c)) {}

    // Errors: "Failed to establish WebSocket connection" over the connect error, or the
    // handshake's own error.
    static asio::awaitable<Result<StreamRelay>> connect(std::shared_ptr<const ServerTarget> server);
    static asio::awaitable<Result<core::RatchetState>> handshake(IncomingReceiver& incoming, OutgoingSender& outgoing,
                                                                 const core::IdentityKeyPair& identity,
                                                                 const core::X3DHPublicBundle& bundle,
                                                                 std::string_view host, std::uint16_t port,
                                                                 const ServerIdentityConfig& settings);

    // One padded, encrypted message. Errors: "Padding failed: {}", "Double Ratchet
    // encryption failed: {}", "Failed to serialize RatchetMessage", "Failed to send
    // WebSocket frame".
    asio::awaitable<Status> send_frame(std::span<const std::uint8_t> data);

    // Relays until either side ends; never fails. Takes the ratchet, both queue ends and
    // the local connection; the WebSocket's task part stays with the caller.
    asio::awaitable<void> relay(asio::ip::tcp::socket local, StreamRelayTiming timing) &&;
    asio::awaitable<void> relay(asio::ip::tcp::socket local) && {
        return std::move(*this).relay(std::move(local), StreamRelayTiming{});
    }

    core::RatchetState ratchet;
    WebSocketConnection ws;
};

}  // namespace nolt::client
