#pragma once
// The ways upstream of one proxied connection once its route is known: direct, a stream
// relay of its own (legacy), a flow on the shared multiplexed tunnel, or a flow on a
// pooled tunnel of the chosen exit server. Each owns the client stream and closes it.
#include "client/proxy/proxy_state.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::client {

inline constexpr std::string_view kProxyTarget = "nolt::proxy_common";

// "host:port" split at the first ':'.
struct Target {
    std::string host;
    std::uint16_t port = 0;
};
// Errors: "Invalid target format", "Invalid port".
Result<Target> parse_target(std::string_view target);

// The legacy relay's first frame: host length, host bytes, port big-endian. Errors:
// "Invalid target address format, expected host:port", "Invalid port number: {}",
// "Hostname too long".
Result<std::vector<std::uint8_t>> encode_target_address(std::string_view target);

// Every attempt to create a tunnel ends within this, so a stalled server cannot hold the
// slot's lock (and every connection waiting on it) for ever.
inline constexpr std::chrono::seconds kTunnelCreateLimit{15};

// How the multiplexed connector makes and waits; tests replace the network and the clock.
struct MuxSlotOps {
    using Connect = std::function<awaitable<Result<std::shared_ptr<MuxTunnel>>>(const ProxyContext&, std::string mux_path)>;
    Connect connect;  // empty: connect_mux_tunnel to the default server
    std::chrono::milliseconds attempt_limit{kTunnelCreateLimit};
    std::chrono::milliseconds retry_pause{500};   // times the attempt number
    std::chrono::milliseconds settle{200};        // before the liveness check
};

// The tunnel in the slot, created (up to 3 attempts, each time-limited) when the slot is
// empty or its tunnel is dead. Error: "Failed to create multiplexed tunnel
// (mux_path='{}')" over the last attempt's error.
awaitable<Result<std::shared_ptr<MuxTunnel>>> acquire_mux_tunnel(const ProxyContext& ctx, MuxSlotOps ops);
inline awaitable<Result<std::shared_ptr<MuxTunnel>>> acquire_mux_tunnel(const ProxyContext& ctx) {
    return acquire_mux_tunnel(ctx, MuxSlotOps{});
}

// Errors: "Failed to connect to {}" over the OS error, or the copy's error.
// `early`: bytes sent to the destination before the copying starts.
awaitable<Status> connect_direct(asio::ip::tcp::socket client, std::string host, std::uint16_t port,
                                 std::string early);
awaitable<Status> connect_legacy(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer, std::string target,
                                 const ProxyContext& ctx);
awaitable<Status> connect_multiplexed(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                      std::string target, const ProxyContext& ctx);
awaitable<Status> connect_pooled(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer, std::string target,
                                 const ProxyContext& ctx);

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const asio::ip::tcp::endpoint& e);

}  // namespace nolt::client
