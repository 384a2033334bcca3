#include "client/transport/websocket_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <gtest/gtest.h>

#include "client/transport/websocket_test_support.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server.hpp"
#include "tls/tls_boring.hpp"

#include <algorithm>
#include <array>
#include <numeric>

namespace nolt::client {
namespace {

using tcp = asio::ip::tcp;
using nolt::testing::run_co;

// What the layer under FrameLimitStream was asked to write: per call, the sizes of the
// non-empty buffers it was handed. TLS turns each call into one record, so one entry
// with one size is one record.
struct WriteLog {
    bool recording = false;
    std::vector<std::vector<std::size_t>> calls;
    std::vector<std::vector<std::uint8_t>> bytes;  // per call, everything it was handed
};

class RecordingStream {
public:
    using executor_type = beast::tcp_stream::executor_type;
    using lowest_layer_type = beast::tcp_stream::socket_type::lowest_layer_type;
    RecordingStream(beast::tcp_stream s, std::shared_ptr<WriteLog> log) : next_(std::move(s)), log_(std::move(log)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    beast::tcp_stream& next_layer() noexcept { return next_; }
    const beast::tcp_stream& next_layer() const noexcept { return next_; }
    lowest_layer_type& lowest_layer() noexcept { return next_.socket().lowest_layer(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        if (log_->recording) {
            std::vector<std::size_t> sizes;
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
                if (asio::const_buffer(*it).size() > 0) sizes.push_back(asio::const_buffer(*it).size());
            log_->calls.push_back(std::move(sizes));
            std::vector<std::uint8_t> all(asio::buffer_size(buffers));
            asio::buffer_copy(asio::buffer(all), buffers);
            log_->bytes.push_back(std::move(all));
        }
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    beast::tcp_stream next_;
    std::shared_ptr<WriteLog> log_;
};

template <class Handler>
void async_teardown(beast::role_type role, RecordingStream& s, Handler&& h) {
    beast::async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

using ClientWs = beast::websocket::stream<FrameLimitStream<RecordingStream>>;
using ServerWs = beast::websocket::stream<beast::tcp_stream>;

std::size_t frame_header_size(std::size_t payload) {
    return 2 + 4 + (payload < 126 ? 0 : payload < 65536 ? 2 : 8);
}

// Sends one binary message of each size from client to server and returns what the
// server read, each checked against what was sent.
template <class Client, class Server>
asio::awaitable<std::vector<std::vector<std::uint8_t>>> send_each(Client& client, Server& server,
                                                                  const std::vector<std::size_t>& sizes) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t n : sizes) {
        std::vector<std::uint8_t> payload(n);
        std::iota(payload.begin(), payload.end(), static_cast<std::uint8_t>(n));
        client.binary(true);
        auto write = client.async_write(asio::buffer(payload), asio::use_awaitable);
        beast::flat_buffer b;
        auto read = server.async_read(b, asio::use_awaitable);
        co_await (std::move(write) && std::move(read));
        const auto* p = static_cast<const std::uint8_t*>(b.data().data());
        out.emplace_back(p, p + b.size());
        EXPECT_EQ(out.back(), payload) << n;
    }
    co_return out;
}

// A server and a client over the recording layer, upgraded; nothing recorded yet.
asio::awaitable<std::pair<std::unique_ptr<ServerWs>, std::unique_ptr<ClientWs>>> open_recorded_pair(
    tcp::acceptor& acceptor, std::shared_ptr<WriteLog> log) {
    using namespace asio::experimental::awaitable_operators;
    std::unique_ptr<ServerWs> server;
    std::unique_ptr<ClientWs> client;
    auto accept = [&]() -> asio::awaitable<void> {
        server = std::make_unique<ServerWs>(co_await acceptor.async_accept(asio::use_awaitable));
        server->read_message_max(1u << 20);
        co_await server->async_accept(asio::use_awaitable);
    };
    auto connect = [&]() -> asio::awaitable<void> {
        beast::tcp_stream tcp(co_await asio::this_coro::executor);
        co_await tcp.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        client = std::make_unique<ClientWs>(std::move(tcp), log);
        auto st = co_await upgrade_websocket(*client, "127.0.0.1", acceptor.local_endpoint().port(), "/ws");
        if (!st) throw std::runtime_error(st.error().message());
    };
    co_await (accept() && connect());
    co_return std::pair(std::move(server), std::move(client));
}

// Every message the client sends reaches the layer below as single buffers: one write
// (so one record) when header and payload fit a record, otherwise full records in
// order. The server still reads every payload intact, so the masking is untouched.
TEST(FrameLimitStreamWrite, EachFrameReachesTheLayerBelowAsWholeRecords) {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    const std::vector<std::size_t> sizes = {0,    1,    125,  126,   9296, 16384 - 8, 16384 - 7,
                                            16384, 40000, 65536, 70000};
    auto log = std::make_shared<WriteLog>();
    auto received = run_co(io, [&]() -> asio::awaitable<std::vector<std::vector<std::uint8_t>>> {
        auto [server, client] = co_await open_recorded_pair(acceptor, log);
        log->recording = true;
        co_return co_await send_each(*client, *server, sizes);
    }());
    ASSERT_EQ(received.size(), sizes.size());

    std::size_t call = 0;
    for (std::size_t n : sizes) {
        const std::size_t wire = frame_header_size(n) + n;
        std::size_t left = wire;
        std::size_t writes = 0;
        while (left > 0) {
            ASSERT_LT(call, log->calls.size()) << "message of " << n;
            const auto& c = log->calls[call++];
            ASSERT_EQ(c.size(), 1u) << "message of " << n << ", write " << writes << ": a buffer sequence";
            ASSERT_LE(c[0], left) << "message of " << n;
            // Every write but the last fills a record at least (a plain socket below
            // may take more at once than TLS would).
            if (c[0] < left) {
                EXPECT_GE(c[0], kTlsRecordPayload) << "message of " << n << ", write " << writes;
            }
            left -= c[0];
            ++writes;
        }
        if (wire <= kTlsRecordPayload) {
            EXPECT_EQ(writes, 1u) << "message of " << n;
        }
    }
    EXPECT_EQ(call, log->calls.size());
}

// Binary messages queued behind one another leave the connection's writer in one write,
// one whole frame per buffer, and arrive intact: lengths in all three encodings,
// masking across 8-byte steps and their tails. A Text message drawn while batching goes
// after the batch, in order. Sending each by itself (no batch) or a batch over the
// limits shows in the write count.
TEST(FrameLimitStreamWrite, QueuedBinaryMessagesLeaveInOneWriteAsWholeFrames) {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    const std::vector<std::size_t> sizes = {0, 1, 7, 8, 9, 125, 126, 9294, 65535, 65536, 70000};
    auto log = std::make_shared<WriteLog>();
    struct Got {
        std::vector<std::vector<std::uint8_t>> binary;
        std::string text;
    };
    auto got = run_co(io, [&]() -> asio::awaitable<Got> {
        auto [server, client] = co_await open_recorded_pair(acceptor, log);
        log->recording = true;
        auto conn = WebSocketConnection::spawn(std::move(*client));
        // All queued before the writer runs: it finds them waiting.
        for (std::size_t n : sizes) {
            std::vector<std::uint8_t> payload(n);
            std::iota(payload.begin(), payload.end(), static_cast<std::uint8_t>(n));
            EXPECT_EQ(conn.outgoing.try_send(WebSocketMessage::binary(std::move(payload))),
                      OutgoingSender::TrySend::Queued);
        }
        EXPECT_EQ(conn.outgoing.try_send(WebSocketMessage::text("after")), OutgoingSender::TrySend::Queued);
        Got g;
        for (std::size_t i = 0; i <= sizes.size(); ++i) {
            beast::flat_buffer b;
            co_await server->async_read(b, asio::use_awaitable);
            const auto* p = static_cast<const std::uint8_t*>(b.data().data());
            if (server->got_text())
                g.text.assign(reinterpret_cast<const char*>(p), b.size());
            else
                g.binary.emplace_back(p, p + b.size());
        }
        co_await WebSocketConnection::shutdown(std::move(conn.task_part));
        co_return g;
    }());

    ASSERT_EQ(got.binary.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::vector<std::uint8_t> want(sizes[i]);
        std::iota(want.begin(), want.end(), static_cast<std::uint8_t>(sizes[i]));
        EXPECT_EQ(got.binary[i], want) << sizes[i];
    }
    EXPECT_EQ(got.text, "after");
    ASSERT_GE(log->calls.size(), 2u);
    // The first write: the frames in order, one buffer each, header and masked payload
    // (as many as the socket took at once: a plain socket takes part of a large write).
    ASSERT_GE(log->calls[0].size(), 8u) << "queued frames written one by one";
    ASSERT_LE(log->calls[0].size(), sizes.size());
    std::vector<std::array<std::uint8_t, 4>> masks;
    std::size_t at = 0;
    for (std::size_t i = 0; i < log->calls[0].size(); ++i) {
        EXPECT_EQ(log->calls[0][i], frame_header_size(sizes[i]) + sizes[i]) << sizes[i];
        const std::size_t ext = sizes[i] < 126 ? 0 : sizes[i] < 65536 ? 2 : 8;
        std::array<std::uint8_t, 4> m;
        std::copy_n(log->bytes[0].begin() + static_cast<std::ptrdiff_t>(at + 2 + ext), 4, m.begin());
        masks.push_back(m);
        at += log->calls[0][i];
    }
    std::sort(masks.begin(), masks.end());
    EXPECT_EQ(std::unique(masks.begin(), masks.end()), masks.end()) << "a mask used twice";
}

// The TLS records in a run of bytes, by their headers: {type, length}.
std::vector<std::pair<std::uint8_t, std::size_t>> tls_records(const std::vector<std::uint8_t>& b) {
    std::vector<std::pair<std::uint8_t, std::size_t>> out;
    std::size_t at = 0;
    while (at + 5 <= b.size()) {
        const std::size_t len = std::size_t(b[at + 3]) << 8 | b[at + 4];
        out.emplace_back(b[at], len);
        at += 5 + len;
    }
    EXPECT_EQ(at, b.size()) << "a record cut off";
    return out;
}

// Passes bytes both ways between a client and `to`, keeping what the client sent while
// `log->recording` is set.
asio::awaitable<void> recording_relay(tcp::acceptor& from, tcp::endpoint to, std::shared_ptr<WriteLog> log) {
    using namespace asio::experimental::awaitable_operators;
    tcp::socket a = co_await from.async_accept(asio::use_awaitable);
    tcp::socket b(a.get_executor());
    co_await b.async_connect(to, asio::use_awaitable);
    auto pump = [](tcp::socket& in, tcp::socket& out, std::shared_ptr<WriteLog> log) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(1 << 16);
        for (;;) {
            auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (log) {
                if (log->bytes.empty()) log->bytes.emplace_back();
                if (log->recording) log->bytes[0].insert(log->bytes[0].end(), buf.begin(), buf.begin() + n);
            }
            co_await asio::async_write(out, asio::buffer(buf.data(), n), asio::use_awaitable);
        }
    };
    co_await (pump(a, b, log) || pump(b, a, nullptr));
}

// Over real TLS: a message that fits one record leaves as one record of its own, and a
// larger one as full records then the rest. Dropping the gathering above TLS puts every
// frame's header in a record of its own.
TEST(FrameLimitStreamWrite, OverTlsEachMessageIsWholeRecords) {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::acceptor relay{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    const auto ca = tls::testing::make_ca("record test CA");
    const auto leaf = tls::testing::make_leaf(ca);
    auto server_ctx = tls::make_tls_server_context(leaf.cert_pem(), leaf.key_pem());
    ASSERT_TRUE(server_ctx.ok());
    bssl::UniquePtr<SSL_CTX> client_ctx(SSL_CTX_new(TLS_method()));
    ASSERT_TRUE(SSL_CTX_set_min_proto_version(client_ctx.get(), TLS1_3_VERSION));
    SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_NONE, nullptr);

    using TlsClientWs = beast::websocket::stream<FrameLimitStream<tls::TlsStream>>;
    using TlsServerWs = beast::websocket::stream<tls::TlsStream>;
    // 9294: a full chunk of a flow as it goes on the wire.
    const std::vector<std::size_t> sizes = {1, 125, 8180, 8193, 9294, 16384 - 8, 16384 - 7, 40000};
    auto log = std::make_shared<WriteLog>();
    spawn(io.get_executor(), recording_relay(relay, acceptor.local_endpoint(), log), "relay");
    run_co(io, [&]() -> asio::awaitable<int> {
        using namespace asio::experimental::awaitable_operators;
        std::unique_ptr<TlsServerWs> server;
        std::unique_ptr<TlsClientWs> client;
        auto accept = [&]() -> asio::awaitable<void> {
            auto tls = co_await tls::accept_tls(server_ctx->get(), co_await acceptor.async_accept(asio::use_awaitable));
            if (!tls) throw std::runtime_error(tls.error().message());
            server = std::make_unique<TlsServerWs>(std::move(*tls));
            server->read_message_max(1u << 20);
            co_await server->async_accept(asio::use_awaitable);
        };
        auto connect = [&]() -> asio::awaitable<void> {
            tcp::socket tcp(co_await asio::this_coro::executor);
            co_await tcp.async_connect(relay.local_endpoint(), asio::use_awaitable);
            client = std::make_unique<TlsClientWs>(std::move(tcp), SSL_new(client_ctx.get()));
            co_await client->next_layer().next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                       asio::use_awaitable);
            auto st = co_await upgrade_websocket(*client, "127.0.0.1", relay.local_endpoint().port(), "/ws");
            if (!st) throw std::runtime_error(st.error().message());
        };
        co_await (accept() && connect());
        log->recording = true;
        (void)co_await send_each(*client, *server, sizes);
        co_return 0;
    }());

    ASSERT_EQ(log->bytes.size(), 1u);
    const auto records = tls_records(log->bytes[0]);
    std::size_t at = 0;
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        std::size_t left = frame_header_size(n) + n;
        while (left > 0) {
            ASSERT_LT(at, records.size());
            EXPECT_EQ(records[at].first, 23);  // application data
            // TLS 1.3 adds the inner type byte and a 16-byte tag to each record.
            const std::size_t carried = records[at++].second - 17;
            EXPECT_EQ(carried, std::min(left, kTlsRecordPayload));
            left -= std::min(left, carried);
        }
    }
    EXPECT_EQ(at, records.size());
}

}  // namespace
}  // namespace nolt::client
