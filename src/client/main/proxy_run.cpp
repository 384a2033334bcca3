#include "client/main/proxy_run.hpp"

#include "client/config/server_url.hpp"
#include "client/dashboard/startup.hpp"
#include "client/dns_proxy/dns_proxy.hpp"
#include "client/main/leftovers.hpp"
#include "client/main/pid_file.hpp"
#include "client/metrics/registry.hpp"
#include "client/proxy/http_proxy_start.hpp"
#include "client/proxy/proxy_state.hpp"
#include "client/proxy/socket_address.hpp"
#include "client/stats/collector.hpp"
#include "client/tun/shutdown.hpp"
#include "common/debug_text.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"

namespace nolt::client {

NOLT_LOG_TARGET("nolt");

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

awaitable<void> run_dns_proxy_task(std::shared_ptr<DnsProxy> proxy) {
    auto ended = co_await DnsProxy::run(std::move(proxy));
    if (!ended) NOLT_ERROR("DNS proxy fatal error: {}", ended.error().one_line());
}

awaitable<void> run_http_proxy_task(HttpProxyServe serve) {
    auto ended = co_await serve();
    if (!ended) NOLT_ERROR("HTTP proxy fatal error: {}", ended.error().one_line());
}

}  // namespace

std::string server_entry_host(const ServerEntry& entry) { return parse_server_url(entry.address).host; }

std::vector<udp::endpoint> dns_proxy_nameservers(const std::vector<std::string>& texts) {
    std::vector<udp::endpoint> out;
    for (const auto& text : texts) {
        auto parsed = parse_socket_address(text);
        if (!parsed) parsed = parse_socket_address(text + ":53");
        if (!parsed) {
            NOLT_WARN("Failed to parse DNS nameserver '{}': {}. Expected format: ip:port or bare ip", text,
                      parsed.error().one_line());
            continue;
        }
        out.emplace_back(parsed->address, parsed->port);
    }
    if (out.empty() && !texts.empty()) {
        NOLT_WARN("All configured DNS nameservers failed to parse. Using defaults.");
        for (const char* ip : {"223.5.5.5", "1.1.1.1", "8.8.8.8"}) out.emplace_back(asio::ip::make_address(ip), 53);
    }
    return out;
}

namespace {

// The listen address of one section; the error names the key, its section and the text
// as the user wrote it, since the reader's position is gone by the time it is checked.
Result<SocketAddress> section_listen_address(std::string_view section, const std::string& text) {
    auto parsed = parse_socket_address(text);
    if (!parsed) {
        return fail(std::move(parsed).error().context(
            fmt::format("Invalid [{}] listen_address {}", section, debug_quoted(text))));
    }
    return parsed;
}

}  // namespace

Result<ProxyListenAddresses> proxy_listen_addresses(const ClientConfig& config) {
    ProxyListenAddresses out;
    NOLT_TRY(const SocketAddress socks5, section_listen_address("socks5", config.socks5.listen_address));
    out.socks5 = tcp::endpoint(socks5.address, socks5.port);
    if (config.dns_proxy.enabled) {
        NOLT_TRY(const SocketAddress dns, section_listen_address("dns_proxy", config.dns_proxy.listen_address));
        out.dns = udp::endpoint(dns.address, dns.port);
    }
    if (config.http_proxy.enabled) {
        NOLT_TRY(const SocketAddress http, section_listen_address("http_proxy", config.http_proxy.listen_address));
        out.http = tcp::endpoint(http.address, http.port);
    }
    return out;
}

awaitable<Status> run_socks5_mode(ClientConfig config, asio::thread_pool& blocking, RunStop stop) {
    NOLT_INFO("Starting N-OLT Client in SOCKS5 mode");
    NOLT_INFO("Server: {}", config.server_address);
    // Everything the run reads (the listen addresses, the key, the bundles, the servers and
    // their routes, the pooled limits, the rule files) is checked before it writes anything:
    // a run that cannot start leaves no pid file and no statistics entry behind.
    auto listen = proxy_listen_addresses(config);
    if (!listen) co_return fail(std::move(listen).error());
    (void)metrics::init_metrics();  // in memory only; the shared state's parts count into it
    // The rule lists load on the pool, and a stop request ends their load.
    auto stopping = [rx = stop.requested] { return ShutdownReceiver(rx).get(); };
    auto built = co_await ProxyState::create(listen->socks5, config, blocking, stopping);
    if (!built) co_return fail(std::move(built).error());
    const ProxyState& server = *built;
    // Bound before the pid file too: a port another program holds is a start that fails.
    auto acceptor = server.listen(co_await asio::this_coro::executor);
    if (!acceptor) co_return fail(std::move(acceptor).error());
    // Every step of the start is short: a request to stop made during one is kept, and
    // ends the run before it writes anything, or once it runs, at once.
    if (ShutdownReceiver(stop.requested).get()) {
        NOLT_INFO("Shutdown signal received, exiting SOCKS5 mode");
        co_return Status{};
    }

    // From here on every way out removes the pid file.
    // The result is filled in place: a pid file guard returned through the pool's
    // coroutine frame came back with its path pointing into that freed frame.
    std::optional<Result<PidFileGuard>> written;
    // Not elevated: a data directory the user reaches through a link of their own is theirs.
    DataDir data_dir;
    // The pid file is the run's first save: leftovers of killed saves go before it.
    co_await run_blocking(blocking, [&] {
        auto opened = open_data_dir(config.data_dir, platform::Folder::Links::Follow);
        if (!opened) {
            written.emplace(fail(std::move(opened).error()));
            return;
        }
        data_dir = std::move(opened).value();
        remove_run_leftovers(*data_dir, config);
        written.emplace(write_pid_file(data_dir));
    });
    auto guard = std::move(*written);
    if (!guard) co_return fail(std::move(guard).error());

    // Ctrl+C, a service stop or a closed console ends the run, so that the pid file goes
    // with it; without a listener the process could still be stopped, only not cleanly.
    if (stop.unheard) {
        NOLT_WARN("{}; stopping the process will leave {} behind", stop.unheard->one_line(),
                  untrusted_path(guard->path()));
    }

    const Executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<stats::StatsCollector> stats_store;  // the history file is read off the I/O threads
    co_await run_blocking(blocking, [&] { stats_store = stats::open_stats_store(data_dir); });
    stats::spawn_stats_collector(stats_store, ex, blocking);
    co_await dashboard::start_dashboard(config.dashboard, std::nullopt);

    if (listen->dns) {
        auto nameservers = dns_proxy_nameservers(config.dns_proxy.nameservers);
        std::vector<std::string> hosts;
        for (const auto& entry : config.server) hosts.push_back(server_entry_host(entry));
        auto proxy = DnsProxy::create(*listen->dns, server.default_server(), server.split_tunnel(),
                                      server.dns_resolver(), std::move(nameservers), std::move(hosts));
        spawn(ex, run_dns_proxy_task(std::move(proxy)), "dns proxy");
    }

    if (listen->http) {
        HttpProxyShared shared{server.default_server(), server.split_tunnel(), server.dns_resolver(),
                               server.mux_tunnel(),     server.tunnel_pools(), server.server_pool(),
                               server.routing_table()};
        auto serve = co_await make_http_proxy(*listen->http, config, std::move(shared));
        spawn(ex, run_http_proxy_task(std::move(serve)), "http proxy");
    }

    // A request made while the run started ends it before it takes a connection.
    if (!ShutdownReceiver(stop.requested).get()) {
        auto ended = co_await race(server.run(std::move(*acceptor)), wait_for_shutdown(stop.requested));
        if (ended.index() == 0) co_return std::get<0>(std::move(ended));
    }
    NOLT_INFO("Shutdown signal received, exiting SOCKS5 mode");
    co_await stats::collect_final_stats(stats_store, blocking);
    co_return Status{};
}

}  // namespace nolt::client
