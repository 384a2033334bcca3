#pragma once
// The state of one proxy-mode run, built once before any listener exists, and the
// per-connection copy of its shared parts that the routing and the connectors read.
//
//   auto server = co_await Socks5Server::create(listen, config, blocking);
//   ProxyContext ctx = server->context();       // one per accepted connection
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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nolt::client {

inline constexpr std::string_view kSocks5Target = "nolt::socks5";

// The one multiplexed tunnel to the default server that SOCKS5 connections in multiplex
// mode and the HTTP proxy share. `tunnel` is read and replaced only by a holder of `lock`.
struct MuxSlot {
    AsyncMutex lock;
    std::shared_ptr<MuxTunnel> tunnel;
};
using MuxTunnelSlot = std::shared_ptr<MuxSlot>;

// A connection's copy of the shared parts; moved into one connection task.
struct ProxyContext {
    std::string server_host;
    std::uint16_t server_port = 443;
    std::string server_path;
    TlsFingerprint tls_fingerprint = default_tls_fingerprint();
    std::optional<std::string> sni_hostname;
    std::shared_ptr<const core::IdentityKeyPair> identity;
    std::shared_ptr<const core::X3DHPublicBundle> server_bundle;
    ServerIdentityConfig server_identity;
    std::shared_ptr<split_tunnel::SplitTunnel> split_tunnel;
    Socks5Mode mode = Socks5Mode::Legacy;
    std::string mux_path;  // empty: derived from server_path
    MuxTunnelSlot mux_tunnel;
    std::shared_ptr<const TunnelPools> tunnel_pools;  // pooled mode only
    std::shared_ptr<const ServerPool> server_pool;
    std::shared_ptr<const split_tunnel::RoutingTable> routing_table;
    // Bytes the client sent before its upstream existed (behind an HTTP CONNECT head);
    // the connector sends them upstream first.
    std::string early_data;
};

class Socks5Server {
public:
    // Reads the identity key on `blocking`, builds the server pool, the routing table,
    // the tunnel pools (pooled mode), the resolver and the split-tunnelling engine.
    // Binds nothing. Errors: "Identity key load task failed", "Failed to load identity
    // key" over the parser's error, the 154-byte multiplex-mode refusal, and the server
    // pool's, routing table's and pool settings' errors unchanged.
    static awaitable<Result<Socks5Server>> create(asio::ip::tcp::endpoint listen_addr, const ClientConfig& config,
                                                  asio::thread_pool& blocking);

    // The accept loop: returns only with the bind or the first accept error.
    awaitable<Status> run() const;

    // A new context for one connection: copies and new references.
    ProxyContext context() const;

    const asio::ip::tcp::endpoint& listen_addr() const { return listen_addr_; }
    const std::string& server_host() const { return server_host_; }
    const std::string& server_path() const { return server_path_; }
    std::uint16_t server_port() const { return server_port_; }
    TlsFingerprint tls_fingerprint() const { return tls_fingerprint_; }
    const std::optional<std::string>& sni_hostname() const { return sni_hostname_; }
    std::shared_ptr<const core::IdentityKeyPair> identity() const { return identity_; }
    std::shared_ptr<const core::X3DHPublicBundle> server_bundle() const { return server_bundle_; }
    std::shared_ptr<split_tunnel::SplitTunnel> split_tunnel() const { return split_tunnel_; }
    std::shared_ptr<split_tunnel::DnsResolver> dns_resolver() const { return dns_resolver_; }
    MuxTunnelSlot mux_tunnel() const { return mux_tunnel_; }
    std::shared_ptr<const TunnelPools> tunnel_pools() const { return tunnel_pools_; }
    std::shared_ptr<const ServerPool> server_pool() const { return server_pool_; }
    std::shared_ptr<const split_tunnel::RoutingTable> routing_table() const { return routing_table_; }
    const Socks5Config& socks5_config() const { return socks5_config_; }
    const ServerIdentityConfig& server_identity() const { return server_identity_; }
    Socks5Mode mode() const { return mode_; }

private:
    asio::ip::tcp::endpoint listen_addr_;
    std::string server_host_;
    std::uint16_t server_port_ = 443;
    std::string server_path_;
    TlsFingerprint tls_fingerprint_ = default_tls_fingerprint();
    std::optional<std::string> sni_hostname_;
    std::shared_ptr<const core::IdentityKeyPair> identity_;
    std::shared_ptr<const core::X3DHPublicBundle> server_bundle_;
    ServerIdentityConfig server_identity_;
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
