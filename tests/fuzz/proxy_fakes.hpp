#pragma once
// For the proxy targets: a client's bytes fed to a server-side handler over a socket pair
// on one io_context run to completion, what the input's first byte chooses, and the fake
// engine and recording connectors the proxy tests use too.
#include "client/proxy/routing.hpp"
#include "support/proxy_fakes.hpp"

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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::fuzz {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using testing::ConnectorCall;
using testing::fake_engine;
using testing::RecordingConnectors;

// What the first byte of a proxy target's input chooses: bit 0 whether the proxy asks for
// credentials, the rest (mod 3) its mode; the other bytes are what the client sends.
struct ProxyInput {
    bool auth = false;
    client::Socks5Mode mode{};
    std::string_view client;

    // The proxy state of the run: its mode, and the fake engine (made once per process)
    // with or without bypass rules.
    client::ProxyContext context(bool bypass) const {
        static const auto with_bypass = fake_engine(true);
        static const auto without_bypass = fake_engine(false);
        static const auto server = std::make_shared<const client::ServerTarget>();
        client::ProxyContext ctx;
        ctx.server = server;
        ctx.split_tunnel = bypass ? with_bypass : without_bypass;
        ctx.mode = mode;
        return ctx;
    }
};
inline std::optional<ProxyInput> proxy_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536) return std::nullopt;
    return ProxyInput{(data[0] & 1) != 0, static_cast<client::Socks5Mode>((data[0] >> 1) % 3),
                      std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)};
}

// The client's address as the proxies see it.
inline const tcp::endpoint kPeer{asio::ip::address_v4::loopback(), 40000};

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

// Each proxy target is a program of its own that includes this once: their common start,
// with the logs off (a run logs every connection it makes).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nolt::fuzz::quiet_logs();
    return 0;
}
