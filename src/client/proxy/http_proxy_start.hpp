#pragma once
// How the proxy-mode run starts the HTTP proxy: it builds the proxy from the run's shared
// parts before the SOCKS5 listener is bound, then serves it in a detached task of its own.
#include "client/config/client_config.hpp"
#include "client/proxy/proxy_state.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>

namespace nolt::client {

// What the HTTP proxy shares with the SOCKS5 server (new references, never copies).
struct HttpProxyShared {
    std::shared_ptr<const ServerTarget> server;  // the default server
    std::shared_ptr<split_tunnel::SplitTunnel> split_tunnel;
    std::shared_ptr<split_tunnel::DnsResolver> dns_resolver;
    MuxTunnelSlot mux_tunnel;
    std::shared_ptr<const TunnelPools> tunnel_pools;  // null outside pooled mode
    std::shared_ptr<const ServerPool> server_pool;
    std::shared_ptr<const split_tunnel::RoutingTable> routing_table;
};

// Serves the built proxy: binds, accepts, and returns only with its fatal error. (Make it
// a plain lambda calling a coroutine: a coroutine lambda's captures die with the lambda.)
using HttpProxyServe = std::function<awaitable<Status>()>;

// Builds the HTTP proxy (nothing of it fails) and gives back how to serve it.
awaitable<HttpProxyServe> make_http_proxy(asio::ip::tcp::endpoint listen, const ClientConfig& config,
                                          HttpProxyShared shared);

}  // namespace nolt::client
