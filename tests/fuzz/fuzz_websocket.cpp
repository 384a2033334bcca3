// The WebSocket client as a server drives it, over an in-memory stream pair: the real
// upgrade (request, then the reply's checks) and, once upgraded, the real reader task
// with its frame guard, control-frame handling and delivery.
//
// The first input byte picks what the rest is:
//   even: the whole upgrade reply (status line, fields, anything after them), where
//         every "@ACCEPT@" stands for the accept value computed from the request, so
//         the reply's other checks are reached with a right value as well as a wrong one;
//   odd:  the bytes that follow a valid 101 reply (whose accept value is computed
//         from the request), i.e. the frame stream the reader parses.
// The peer closes its side after the input, so every run ends.
#include "common/boringssl.hpp"

#include "client/transport/websocket_stream.hpp"

#include <openssl/sha.h>

#include "common/codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using nolt::client::FrameLimitStream;
using nolt::client::PingSchedule;
using nolt::client::WebSocketConnection;
using Ws = beast::websocket::stream<FrameLimitStream<beast::test::stream>>;

std::string accept_for(std::string_view request) {
    constexpr std::string_view kField = "Sec-WebSocket-Key: ";
    auto at = request.find(kField);
    if (at == std::string_view::npos) return {};
    at += kField.size();
    std::string s(request.substr(at, request.find("\r\n", at) - at));
    s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), digest);
    return nolt::base64_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::string with_accept(std::string_view reply, std::string_view accept) {
    constexpr std::string_view kToken = "@ACCEPT@";
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t hit = reply.find(kToken, at);
        out.append(reply.substr(at, hit - at));
        if (hit == std::string_view::npos) return out;
        out.append(accept);
        at = hit + kToken.size();
    }
}

// Pings are never due: a run is over long before.
PingSchedule no_pings() {
    PingSchedule s;
    s.draw = [](std::chrono::milliseconds lo, std::chrono::milliseconds) { return lo; };
    s.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
    };
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool valid_head = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    asio::io_context io;
    beast::test::stream server(io);
    Ws client(io);
    client.next_layer().next_layer().connect(server);
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            auto reply = [&]() -> asio::awaitable<void> {
                while (server.str().find("\r\n\r\n") == std::string::npos) {
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
                    co_await t.async_wait(asio::use_awaitable);
                }
                const std::string accept = accept_for(server.str());
                std::string out;
                if (valid_head) {
                    out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
                    out.append(rest);
                } else {
                    out = with_accept(rest, accept);
                }
                boost::system::error_code ec;
                asio::write(server, asio::buffer(out), ec);
                server.close();
            };
            auto results = co_await (nolt::client::upgrade_websocket(client, "127.0.0.1", 443, "/ws") && reply());
            if (results) {
                auto conn = WebSocketConnection::spawn(std::move(client), no_pings());
                while (auto m = co_await conn.incoming.receive()) (void)m;
                co_await WebSocketConnection::shutdown(std::move(conn.task_part));
            }
            done = true;
        },
        asio::detached);
    // Bounded: a run that has not ended by then is a hang, which the fuzzer reports.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
    if (!done) std::abort();
    return 0;
}
