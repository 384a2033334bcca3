#include "client/proxy/proxy_state.hpp"

#include "client/proxy/socket_address.hpp"
#include "common/debug_text.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"

#include <exception>

namespace nolt::client {

NOLT_LOG_TARGET("nolt::socks5");

namespace {

std::size_t extra_server_count(const ServerPool& pool) {
    const auto n = pool.targets().size();
    return n == 0 ? 0 : n - 1;
}

}  // namespace

std::vector<split_tunnel::UdpEndpoint> resolver_nameservers(const ClientConfig& config) {
    const auto& texts = config.network.dns_servers.empty() ? config.dns_proxy.nameservers : config.network.dns_servers;
    std::vector<split_tunnel::UdpEndpoint> out;
    for (const auto& text : texts) {
        auto parsed = text.find(':') != std::string::npos ? parse_socket_address(text)
                                                          : parse_socket_address(text + ":53");
        if (!parsed) {
            NOLT_WARN("Invalid DNS server address: {}, skipping", text);
            continue;
        }
        out.emplace_back(parsed->address, parsed->port);
    }
    return out;
}

awaitable<Result<ProxyState>> ProxyState::create(asio::ip::tcp::endpoint listen_addr, const ClientConfig& config,
                                                 asio::thread_pool& blocking, split_tunnel::StopRequested stop) {
    const Executor ex = co_await asio::this_coro::executor;

    // The identity key, read off the I/O threads.
    std::shared_ptr<const core::IdentityKeyPair> identity;
    {
        std::optional<Result<core::IdentityKeyPair>> loaded;
        std::optional<Error> worker_error;
        try {
            co_await run_blocking(blocking, [&] { loaded.emplace(core::load_identity_key_file(config.identity_key_file)); });
        } catch (const std::exception& e) {
            worker_error = Error(e.what());
        }
        if (worker_error) co_return fail(std::move(*worker_error).context("Identity key load task failed"));
        if (!*loaded)
            co_return fail(loaded->error().context(
                fmt::format("Failed to load identity key: {}", debug_quoted(escape_untrusted_path(config.identity_key_file)))));
        identity = std::make_shared<const core::IdentityKeyPair>(std::move(**loaded));
    }

    // Every configured server.
    auto pool = co_await ServerPool::from_config(config, std::move(identity));
    if (!pool) co_return fail(std::move(pool).error());
    std::shared_ptr<const ServerPool> server_pool = std::move(*pool);

    // Destination to server name.
    auto table = split_tunnel::RoutingTable::build(server_pool->names(), config.routing);
    if (!table) co_return fail(std::move(table).error());
    auto routing_table = std::make_shared<const split_tunnel::RoutingTable>(std::move(*table));

    // The mode and what it needs.
    const Socks5Mode mode = config.socks5.effective_mode();
    std::shared_ptr<const TunnelPools> tunnel_pools;
    if (mode == Socks5Mode::Multiplex && extra_server_count(*server_pool) > 0) {
        co_return fail(Error(
            "multi-server routing is not supported in multiplex mode; either remove `[[server]]` entries, set "
            "`socks5.mode = \"pooled\"`, or set `socks5.mode = \"legacy\"`"));
    }
    if (mode == Socks5Mode::Pooled) {
        if (auto valid = config.socks5.validate(); !valid) co_return fail(std::move(valid).error());
        tunnel_pools = std::make_shared<const TunnelPools>(
            TunnelPools::from_config(*server_pool, config.socks5, ex));
    }

    // Multi-server routing, announced once with its rule counts.
    if (const auto extra = extra_server_count(*server_pool); extra > 0) {
        const auto [domain_rules, ip_rules] = routing_table->rule_counts();
        NOLT_INFO("Multi-server routing: {} extra server(s), {} domain rule(s), {} IP rule(s)", extra, domain_rules,
                  ip_rules);
    }

    // The caching resolver.
    const auto& net = config.network;
    auto resolver = std::make_shared<split_tunnel::DnsResolver>(net.dns_cache_enabled, net.dns_cache_ttl,
                                                                static_cast<std::size_t>(net.dns_cache_size),
                                                                net.ipv6_enabled, net.prefer_ipv4,
                                                                resolver_nameservers(config));
    split_tunnel::DnsResolver::start_cleanup(resolver, ex);

    // The split-tunnel engine; a failure leaves every destination to the tunnel.
    std::shared_ptr<split_tunnel::SplitTunnel> engine;
    bool stopped = false;
    {
        auto created = co_await split_tunnel::SplitTunnel::create(config.split_tunnel, resolver, blocking, stop);
        if (created) {
            engine = std::move(*created);
        } else {
            stopped = stop && stop();
            if (!stopped)
                NOLT_WARN("Failed to initialize split tunnel: {}. Using disabled mode.", created.error().one_line());
            engine = split_tunnel::SplitTunnel::disabled();
        }
    }

    // Announced by the configuration's flag, not by the engine just made (a failed engine
    // is the disabled one).
    if (stopped) {
        // Nothing to announce: the run ends at its next look at the request.
    } else if (config.split_tunnel.enabled) {
        const auto stats = engine->stats();
        NOLT_INFO("Split tunnel enabled: {} bypass networks, {} bypass domains", stats.bypass_networks,
                  stats.bypass_domains);
    } else {
        NOLT_INFO("Split tunnel disabled - all traffic will go through VPN");
    }

    ProxyState s;
    s.listen_addr_ = listen_addr;
    s.default_server_ = server_pool->default_entry(ServerPool::kDefaultName);
    s.split_tunnel_ = std::move(engine);
    s.socks5_config_ = config.socks5;
    s.mux_tunnel_ = std::make_shared<MuxSlot>();
    s.tunnel_pools_ = std::move(tunnel_pools);
    s.dns_resolver_ = std::move(resolver);
    s.server_pool_ = std::move(server_pool);
    s.routing_table_ = std::move(routing_table);
    s.mode_ = mode;
    co_return s;
}

ProxyContext ProxyState::context() const {
    ProxyContext c;
    c.server = default_server_;
    c.split_tunnel = split_tunnel_;
    c.mode = mode_;
    c.mux_path = socks5_config_.mux_path;
    c.mux_tunnel = mux_tunnel_;
    c.tunnel_pools = tunnel_pools_;
    c.server_pool = server_pool_;
    c.routing_table = routing_table_;
    return c;
}

}  // namespace nolt::client
