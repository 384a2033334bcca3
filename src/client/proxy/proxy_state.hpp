#pragma once
// The state of one proxy-mode run, built once before any listener exists, and the
// per-connection copy of its shared parts that the routing and the connectors read.
//
//   auto state = co_await ProxyState::create(listen, config, blocking);
//   ProxyContext ctx = state->context();        // one per accepted connection
//
// Everything shared is reference-counted: a context, the DNS proxy or the HTTP proxy
// keeps the engine, the resolver, the pools and the tunnel slot alive on its own.
#include "client/config/client_config.hpp"
#include "client/config/sections.hpp"
#include "client/mux/mux_tunnel.hpp"
#include "client/pool/tunnel_pool.hpp"
#include "client/transport/server_pool.hpp"
#include "common/async.hpp"
#include "common/result.hpp"
#include "core/crypto/bundle.hpp"
#include "core/crypto/identity.hpp"
#include "split_tunnel/dns_cache.hpp"
#include "split_tunnel/router.hpp"
#include "split_tunnel/split_tunnel.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nolt::client {

inline constexpr std::string_view kSocks5Target = "nolt::socks5";

struct MuxCreation;

// The one multiplexed tunnel to the default server that SOCKS5 connections in multiplex
// mode and the HTTP proxy share, and the one creation of it under way, which every
// connection that needs the tunnel meanwhile waits for (acquire_mux_tunnel).
struct MuxSlot {
    std::mutex mu;  // held only to read or change what follows, never across a wait
    std::shared_ptr<MuxTunnel> tunnel;
    std::shared_ptr<MuxCreation> creating;
    // Creations failed in a row, and when the last one failed: the next waits out the
    // reconnect back-off from then, so a dead server is not hammered.
    std::uint32_t failures = 0;
    std::chrono::steady_clock::time_point failed_at{};
};
using MuxTunnelSlot = std::shared_ptr<MuxSlot>;

// A connection's copy of the shared parts; moved into one connection task.
struct ProxyContext {
    std::shared_ptr<const ServerTarget> server;  // the default server
    std::shared_ptr<split_tunnel::SplitTunnel> split_tunnel;
    Socks5Mode mode = Socks5Mode::Legacy;
    std::string mux_path;  // empty: derived from the server's path
    MuxTunnelSlot mux_tunnel;
    std::shared_ptr<const TunnelPools> tunnel_pools;  // pooled mode only
    std::shared_ptr<const ServerPool> server_pool;
    std::shared_ptr<const split_tunnel::RoutingTable> routing_table;
    // Bytes the client sent before its upstream existed (behind an HTTP CONNECT head);
    // the connector sends them upstream first.
    std::string early_data;
};

// The state every proxy of a proxy-mode run shares (the SOCKS5 listener, the HTTP proxy,
// the DNS proxy): the servers, the routing, the tunnels, the resolver and the engine.
class ProxyState {
public:
    // Reads the identity key on `blocking`, builds the server pool, the routing table,
    // the tunnel pools (pooled mode), the resolver and the split-tunnelling engine.
    // Binds nothing. Errors: "Identity key load task failed", "Failed to load identity
    // key" over the parser's error, the 154-byte multiplex-mode refusal, and the server
    // pool's, routing table's and pool settings' errors unchanged. The rule lists load on
    // `blocking` and end at a stop request: the engine is then the disabled one, unannounced,
    // and the caller's next look at the request ends the run.
    static awaitable<Result<ProxyState>> create(asio::ip::tcp::endpoint listen_addr, const ClientConfig& config,
                                                asio::thread_pool& blocking, split_tunnel::StopRequested stop);
    static awaitable<Result<ProxyState>> create(asio::ip::tcp::endpoint listen_addr, const ClientConfig& config,
                                                asio::thread_pool& blocking) {
        return create(listen_addr, config, blocking, split_tunnel::StopRequested{});
    }

    // The SOCKS5 listener, bound now: a taken port is found before the run writes
    // anything. Error: listen_proxy's.
    Result<asio::ip::tcp::acceptor> listen(const Executor& ex) const;
    // The accept loop on a listener from listen(): returns only with the first accept
    // error that ends listening.
    awaitable<Status> run(asio::ip::tcp::acceptor acceptor) const;

    // A new context for one connection: copies and new references.
    ProxyContext context() const;

    const asio::ip::tcp::endpoint& listen_addr() const { return listen_addr_; }
    // The default server's record, the one the server pool built.
    std::shared_ptr<const ServerTarget> default_server() const { return default_server_; }
    std::shared_ptr<split_tunnel::SplitTunnel> split_tunnel() const { return split_tunnel_; }
    std::shared_ptr<split_tunnel::DnsResolver> dns_resolver() const { return dns_resolver_; }
    MuxTunnelSlot mux_tunnel() const { return mux_tunnel_; }
    std::shared_ptr<const TunnelPools> tunnel_pools() const { return tunnel_pools_; }
    std::shared_ptr<const ServerPool> server_pool() const { return server_pool_; }
    std::shared_ptr<const split_tunnel::RoutingTable> routing_table() const { return routing_table_; }
    const Socks5Config& socks5_config() const { return socks5_config_; }
    Socks5Mode mode() const { return mode_; }

private:
    asio::ip::tcp::endpoint listen_addr_;
    std::shared_ptr<const ServerTarget> default_server_;
    std::shared_ptr<split_tunnel::SplitTunnel> split_tunnel_;
    Socks5Config socks5_config_;
    MuxTunnelSlot mux_tunnel_;
    std::shared_ptr<const TunnelPools> tunnel_pools_;
    std::shared_ptr<split_tunnel::DnsResolver> dns_resolver_;
    std::shared_ptr<const ServerPool> server_pool_;
    std::shared_ptr<const split_tunnel::RoutingTable> routing_table_;
    Socks5Mode mode_ = Socks5Mode::Legacy;
};

// The resolver's nameservers: `network.dns_servers` when set, else `dns_proxy.nameservers`;
// a text without ':' gets port 53; one that does not parse is skipped with a warning.
std::vector<split_tunnel::UdpEndpoint> resolver_nameservers(const ClientConfig& config);

}  // namespace nolt::client
