#pragma once
// The ways upstream of one proxied connection once its route is known: direct, a stream
// relay of its own (legacy), a flow on the shared multiplexed tunnel, or a flow on a
// pooled tunnel of the chosen exit server. Each owns the client stream and closes it.
#include "client/proxy/proxy_state.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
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

// Every attempt to create a tunnel ends within this, so a stalled server cannot keep the
// connections waiting for the slot's tunnel for ever.
inline constexpr std::chrono::seconds kTunnelCreateLimit{15};
// What a client sends while its connection waits for the tunnel is kept up to this (more
// than a TLS hello or a request head), then left unread.
inline constexpr std::size_t kEarlyWhileWaiting = 16 * 1024;

// How the slot's tunnel is made; tests replace the network and the clock.
struct MuxSlotOps {
    using Connect = std::function<awaitable<Result<std::shared_ptr<MuxTunnel>>>(const ProxyContext&, std::string mux_path)>;
    Connect connect;  // empty: connect_mux_tunnel to the default server
    int attempts = 3;
    std::chrono::milliseconds attempt_limit{kTunnelCreateLimit};
    std::chrono::milliseconds retry_pause{500};   // times the attempt number
    std::chrono::milliseconds settle{200};        // before the liveness check; zero: no check
    PoolClock clock = PoolClock::real();          // the time limits, the pauses and the back-off
};

// The client of a connection waiting for the slot's tunnel, watched so that the wait ends
// once it has gone (end of stream or an error), and its descriptor with it. With `early`,
// what the client sends meanwhile is read into it (it goes upstream first); without, the
// watch only peeks, and stops watching once the client sends anything.
struct WaitingClient {
    asio::ip::tcp::socket* socket = nullptr;
    std::string* early = nullptr;
};

// The slot's tunnel: the one in it while alive, else the outcome of the creation under way,
// else of a new one (up to `ops.attempts` time-limited attempts, started once the reconnect
// back-off since the last failed creation has passed). Everyone waiting for a creation has
// its outcome at once. Error: "Failed to create multiplexed tunnel (mux_path='{}')" over
// the last attempt's error (the creation's own text when another user started it). With a
// client: success without a tunnel (null) when the client went away first.
awaitable<Result<std::shared_ptr<MuxTunnel>>> acquire_mux_tunnel(const ProxyContext& ctx, MuxSlotOps ops,
                                                                 WaitingClient client);
// Overloads rather than default arguments: GCC 12 destroys a coroutine's braced default twice.
inline awaitable<Result<std::shared_ptr<MuxTunnel>>> acquire_mux_tunnel(const ProxyContext& ctx, MuxSlotOps ops) {
    return acquire_mux_tunnel(ctx, std::move(ops), WaitingClient());
}
inline awaitable<Result<std::shared_ptr<MuxTunnel>>> acquire_mux_tunnel(const ProxyContext& ctx) {
    return acquire_mux_tunnel(ctx, MuxSlotOps(), WaitingClient());
}

// The two steps under acquire_mux_tunnel, for the HTTP proxy's own texts. Empties the slot
// when its tunnel has died; true when it did.
bool drop_dead_mux_tunnel(MuxSlot& slot);
// `failure`: the context a failed creation started here puts over its error.
awaitable<Result<std::shared_ptr<MuxTunnel>>> share_mux_tunnel(const ProxyContext& ctx, std::string mux_path,
                                                               std::string failure, MuxSlotOps ops,
                                                               WaitingClient client);

// Errors: "Failed to connect to {}" over the OS error, or the copy's error.
// `early`: bytes sent to the destination before the copying starts.
awaitable<Status> connect_direct(asio::ip::tcp::socket client, std::string host, std::uint16_t port,
                                 std::string early);
// `limit`: on the relay's set-up, once it has its place among the set-ups under way.
awaitable<Status> connect_legacy(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer, std::string target,
                                 const ProxyContext& ctx,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(kTunnelCreateLimit));
// A client that goes away while the tunnel is being created ends it quietly.
awaitable<Status> connect_multiplexed(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                      std::string target, const ProxyContext& ctx, MuxSlotOps ops);
inline awaitable<Status> connect_multiplexed(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                             std::string target, const ProxyContext& ctx) {
    return connect_multiplexed(std::move(client), std::move(peer), std::move(target), ctx, MuxSlotOps());
}
awaitable<Status> connect_pooled(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer, std::string target,
                                 const ProxyContext& ctx);

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const asio::ip::tcp::endpoint& e);

}  // namespace nolt::client
