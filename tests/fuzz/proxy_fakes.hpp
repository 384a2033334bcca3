#pragma once
// For the proxy targets: a client's bytes fed to a server-side handler over a socket pair
// on one io_context run to completion, a split-tunnelling engine whose names resolve from
// a table (nothing is asked of any nameserver), and connectors that only record the call.
#include "client/proxy/routing.hpp"
#include "split_tunnel/dns_cache.hpp"
#include "split_tunnel/network.hpp"
#include "split_tunnel/split_tunnel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::fuzz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Block: "ads.test" (and the built-in ad list). With `bypass`, "direct.test" and every
// name or address in 198.51.100.0/24 bypass the tunnel; without it nothing does (the
// targets whose direct way cannot be replaced must never take it: it would connect out).
// Everything else goes through the tunnel.
inline std::shared_ptr<split_tunnel::SplitTunnel> fake_engine(bool bypass) {
    split_tunnel::SplitTunnelConfig config;
    config.enabled = true;
    config.block_ads = true;
    config.builtin_bypass_countries = {};
    auto rules = split_tunnel::SplitTunnelRules::empty();
    rules.block_domains.insert("ads.test");
    if (bypass) {
        rules.bypass_domains.insert("direct.test");
        rules.bypass_networks.insert(*split_tunnel::parse_network("198.51.100.0/24"), true);
    }
    auto resolver = std::make_shared<split_tunnel::DnsResolver>(false, 60, 10, false, true,
                                                                std::vector<split_tunnel::UdpEndpoint>{});
    resolver->replace_nameservers({});
    resolver->set_system_lookup(
        [](std::string host, std::uint16_t) -> asio::awaitable<std::pair<ErrorCode, std::vector<split_tunnel::IpAddress>>> {
            static const std::map<std::string, std::string> table{{"lan.test", "198.51.100.7"},
                                                                  {"far.test", "203.0.113.9"}};
            ErrorCode ec;
            auto literal = asio::ip::make_address(host, ec);
            if (!ec) co_return std::pair{ErrorCode{}, std::vector<split_tunnel::IpAddress>{literal}};
            const auto it = table.find(host);
            if (it == table.end())
                co_return std::pair{asio::error::make_error_code(asio::error::host_not_found),
                                    std::vector<split_tunnel::IpAddress>{}};
            co_return std::pair{ErrorCode{}, std::vector<split_tunnel::IpAddress>{asio::ip::make_address(it->second)}};
        });
    return std::make_shared<split_tunnel::SplitTunnel>(config, std::make_shared<split_tunnel::RulesSlot>(std::move(rules)),
                                                       resolver);
}

// One call of a connector: which one, the destination as it was handed over.
struct ConnectorCall {
    std::string which;
    std::string target;  // the tunnel connectors' text, or the direct one's host
    std::uint16_t port = 0;
    std::string early;   // the context's early bytes
};

// Connectors that record their calls and close the client stream.
struct RecordingConnectors {
    std::vector<ConnectorCall> calls;
    client::UpstreamConnectors table;

    RecordingConnectors() {
        auto tunnel = [this](std::string which) {
            return [this, which](tcp::socket s, tcp::endpoint, std::string target,
                                 const client::ProxyContext& ctx) -> asio::awaitable<Status> {
                calls.push_back({which, std::move(target), 0, ctx.early_data});
                s.close();
                co_return Status{};
            };
        };
        table.direct = [this](tcp::socket s, std::string host, std::uint16_t port) -> asio::awaitable<Status> {
            calls.push_back({"direct", std::move(host), port, {}});
            s.close();
            co_return Status{};
        };
        table.legacy = tunnel("legacy");
        table.multiplexed = tunnel("multiplexed");
        table.pooled = tunnel("pooled");
    }
};

inline asio::io_context& fuzz_io() {
    static asio::io_context io;
    return io;
}

// The client's side: sends `request`, closes its side for writing, then reads to the end.
inline asio::awaitable<void> play_client(tcp::socket& client, std::string_view request, std::string& reply) {
    auto [wec, written] = co_await asio::async_write(client, asio::buffer(request.data(), request.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    (void)written;
    ErrorCode ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
    char buf[4096];
    for (;;) {
        auto [rec, n] = co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        reply.append(buf, n);
        if (rec) break;
    }
}

// Runs `serve(socket)` (returning awaitable<Status>, stored in `status`) on one end of a
// socket pair while the other end sends `request` and then reads everything the server
// writes until the server's end closes, all on one io_context run to completion. Returns
// what the server wrote.
template <class Serve>
std::string exchange(std::string_view request, Serve&& serve, std::optional<Status>& status) {
    auto& io = fuzz_io();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    tcp::socket server(io), client(io);
    server.assign(tcp::v4(), fds[0]);
    client.assign(tcp::v4(), fds[1]);

    std::string reply;
    bool thrown = false, client_done = false;
    asio::co_spawn(io, serve(std::move(server)), [&](std::exception_ptr e, Status s) {
        if (e) thrown = true;
        else status = std::move(s);
    });
    asio::co_spawn(io, play_client(client, request, reply), [&](std::exception_ptr e) {
        if (e) thrown = true;
        client_done = true;
    });
    io.restart();
    io.run();
    if (thrown || !status || !client_done) std::abort();
    return reply;
}

inline void quiet_logs() { spdlog::set_level(spdlog::level::off); }

}  // namespace nolt::fuzz
