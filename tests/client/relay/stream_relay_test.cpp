// The stream relay against the real test server's relay endpoint on 127.0.0.1: the
// target message's exact bytes, chunks padded to their buckets, bytes both ways, the
// server's end delivering what it sent, an undecryptable message ending the stream, and
// the identity check before the known-hosts decision.
#include "common/boringssl.hpp"

#include "client/relay/stream_relay.hpp"

#include <openssl/sha.h>

#include "core/crypto/primitives.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client/mux/mux_test_support.hpp"

namespace nolt::client {
namespace {

using nolt::testing::LogCapture;
using TestServer = nolt::testing::StreamTestServer;
using nolt::testing::wait_until;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

std::vector<std::uint8_t> target_message(const std::string& host, std::uint16_t port) {
    std::vector<std::uint8_t> m{static_cast<std::uint8_t>(host.size())};
    m.insert(m.end(), host.begin(), host.end());
    m.push_back(static_cast<std::uint8_t>(port >> 8));
    m.push_back(static_cast<std::uint8_t>(port & 0xff));
    return m;
}

class RelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)nolt::testing::TestServerFiles::shared(); }

    // Connects a relay, sends the target, and relays the accepted end of a loopback
    // pair; returns the app's end. `done` is set once relay and shutdown have returned.
    Result<tcp::socket> start(TestServer& srv, std::uint16_t target_port, std::shared_ptr<std::atomic<bool>> done,
                              std::optional<core::X3DHPublicBundle> bundle = std::nullopt) {
        return rt.block_on([](Executor ex, std::uint16_t server_port, core::X3DHPublicBundle bundle,
                              ServerIdentityConfig ids, std::uint16_t target_port,
                              std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<Result<tcp::socket>> {
            auto r = co_await StreamRelay::connect("127.0.0.1", server_port, "/relay", TlsFingerprint::Chrome,
                                                   std::nullopt, TestServer::identity(), bundle, ids,
                                                   tls::ResumptionStore::create());
            if (!r) co_return fail(std::move(r).error());
            auto sent = co_await r->send_frame(target_message("127.0.0.1", target_port));
            if (!sent) co_return fail(std::move(sent).error());
            tcp::acceptor local(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            tcp::socket app(ex);
            co_await app.async_connect(local.local_endpoint(), asio::use_awaitable);
            auto accepted = co_await local.async_accept(asio::use_awaitable);
            spawn(ex, [](StreamRelay relay, tcp::socket s, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
                auto tasks = std::move(relay.ws.task_part);
                co_await std::move(relay).relay(std::move(s));
                co_await WebSocketConnection::shutdown(std::move(tasks));
                done->store(true);
            }(std::move(*r), std::move(accepted), done), "relay");
            co_return app;
        }(rt.executor(), srv.port(), bundle.value_or(srv.bundle()), srv.identity_settings(), target_port, done));
    }

    Runtime rt{2, 1};
};

asio::awaitable<void> echo(tcp::socket s) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) break;
    }
}

struct Listener {
    Listener(Executor ex, std::function<asio::awaitable<void>(tcp::socket)> serve)
        : acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        spawn(ex, [](tcp::acceptor& a, std::function<asio::awaitable<void>(tcp::socket)> serve) -> asio::awaitable<void> {
            for (;;) {
                auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                spawn(s.get_executor(), serve(std::move(s)), "listener conn");
            }
        }(acceptor, std::move(serve)), "listener");
    }
    ~Listener() {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    tcp::acceptor acceptor;
};

TEST_F(RelayTest, TargetMessageThenPaddedChunksBothWays) {
    LogCapture logs;
    TestServer srv;
    Listener target(rt.executor(), [](tcp::socket s) { return echo(std::move(s)); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto app = start(srv, target.port(), done);
    ASSERT_TRUE(app.ok()) << app.error().format_chain();
    std::vector<std::uint8_t> blob(1 << 20);
    core::random_bytes(blob);
    auto back = rt.block_on([](tcp::socket& app, const std::vector<std::uint8_t>& blob) -> asio::awaitable<std::vector<std::uint8_t>> {
        using namespace asio::experimental::awaitable_operators;
        std::vector<std::uint8_t> got(blob.size());
        co_await (asio::async_write(app, asio::buffer(blob), asio::use_awaitable) &&
                  asio::async_read(app, asio::buffer(got), asio::use_awaitable));
        co_return got;
    }(*app, blob));
    EXPECT_TRUE(back == blob);
    app->close();
    ASSERT_TRUE(wait_until([&] { return done->load(); }));

    auto first = srv.records("relay_target");
    ASSERT_EQ(first.size(), 1u);
    const auto port = target.port();
    EXPECT_EQ(first[0]["plain"], fmt::format("093132372e302e302e31{:04x}", port));
    EXPECT_EQ(first[0]["padded_len"], 1024);
    std::size_t total = 0;
    bool full_chunk = false;
    for (auto& c : srv.records("relay_chunk")) {
        const std::size_t len = c["len"];
        total += len;
        EXPECT_EQ(c["padded_len"], (len + 2 + 1023) / 1024 * 1024) << len;
        full_chunk |= len == kRelayReadChunk && c["padded_len"] == 8192;
    }
    EXPECT_EQ(total, blob.size());
    EXPECT_TRUE(full_chunk);
    EXPECT_TRUE(logs.sink().has("debug|Local connection closed (read 0 bytes); sending WS Close"));
    EXPECT_TRUE(logs.sink().has("debug|First relay task exited cleanly"));
    EXPECT_TRUE(logs.sink().has("info|Relay completed"));
}

TEST_F(RelayTest, TheServersEndDeliversWhatItSentFirst) {
    TestServer srv;
    auto payload = std::make_shared<std::vector<std::uint8_t>>(300000);
    core::random_bytes(*payload);
    Listener target(rt.executor(), [payload](tcp::socket s) -> asio::awaitable<void> {
        co_await asio::async_write(s, asio::buffer(*payload), asio::use_awaitable);
        s.close();
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto app = start(srv, target.port(), done);
    ASSERT_TRUE(app.ok()) << app.error().format_chain();
    auto got = rt.block_on([](tcp::socket& app) -> asio::awaitable<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> out;
        auto [ec, n] = co_await asio::async_read(app, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
        (void)n;
        EXPECT_EQ(ec, asio::error::eof);
        co_return out;
    }(*app));
    EXPECT_TRUE(got == *payload) << got.size();
    ASSERT_TRUE(wait_until([&] { return done->load(); }));
}

TEST_F(RelayTest, AnUndecryptableMessageEndsTheStream) {
    LogCapture logs;
    TestServer srv({"--fault", "relay-garbage"});
    Listener target(rt.executor(), [](tcp::socket s) -> asio::awaitable<void> {
        co_await asio::async_write(s, asio::buffer(std::string("after")), asio::use_awaitable);
        co_await sleep_for(5s);
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto app = start(srv, target.port(), done);
    ASSERT_TRUE(app.ok());
    auto got = rt.block_on([](tcp::socket& app) -> asio::awaitable<std::string> {
        std::string out;
        (void)co_await asio::async_read(app, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
        co_return out;
    }(*app));
    EXPECT_EQ(got, "");  // nothing after the hole reaches the client
    ASSERT_TRUE(wait_until([&] { return done->load(); }));
    EXPECT_TRUE(logs.sink().has_prefix("warning|Decryption failed: "));
    EXPECT_TRUE(logs.sink().has_prefix("warning|First relay task errored: Decryption failed: "));
}

TEST_F(RelayTest, AnotherIdentityIsRefusedBeforeTheKnownHostsDecision) {
    TestServer srv;
    TestServer other;
    auto r = start(srv, 9, std::make_shared<std::atomic<bool>>(false), other.bundle());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "wire identity does not match the pre-loaded bundle's identity");
    EXPECT_FALSE(std::filesystem::exists(srv.identity_settings().known_hosts_file));
}

}  // namespace
}  // namespace nolt::client
