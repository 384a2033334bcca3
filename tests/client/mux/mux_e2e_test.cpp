// Multiplexed tunnels against the real test server on 127.0.0.1, with target servers
// made here on loopback: many flows with byte-exact payloads, credit stall and resume,
// silence and desync ending the tunnel, CloseFlow both ways, FlowFailed, and handshake
// refusals. Nothing leaves the loopback interface.
#include "common/boringssl.hpp"

#include "client/mux/mux_tunnel.hpp"

#include <openssl/sha.h>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/crypto/primitives.hpp"

#include <gtest/gtest.h>

#include "support/connect_target.hpp"

#include "support/loopback_target.hpp"
#include "support/mux_test_support.hpp"

namespace nolt::client {
namespace {

using nolt::testing::LogCapture;
using nolt::testing::LoopbackTarget;
using TestServer = nolt::testing::StreamTestServer;
using nolt::testing::wait_until;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

std::string sha256_hex(std::span<const std::uint8_t> data) {
    std::uint8_t d[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), d);
    return fmt::format("{:02x}", fmt::join(d, ""));
}

struct Hasher {
    SHA256_CTX ctx;
    Hasher() { SHA256_Init(&ctx); }
    void add(const void* p, std::size_t n) { SHA256_Update(&ctx, p, n); }
    std::string hex() {
        std::uint8_t d[SHA256_DIGEST_LENGTH];
        SHA256_Final(d, &ctx);
        return fmt::format("{:02x}", fmt::join(d, ""));
    }
};

std::vector<std::uint8_t> random_blob(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    core::random_bytes(v);
    return v;
}

class MuxE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)nolt::testing::TestServerFiles::shared(); }

    Result<std::shared_ptr<MuxTunnel>> connect(TestServer& srv, MuxTiming timing = {},
                                               std::optional<core::X3DHPublicBundle> bundle = std::nullopt) {
        return rt.block_on(connect_mux_tunnel(
            nolt::testing::connect_target("127.0.0.1", srv.port(), "/api", TestServer::identity(),
                                          bundle.value_or(srv.bundle()), srv.identity_settings()),
            "/api/v1/mux", std::move(timing)));
    }

    // A client connection relayed over a new flow: the app's end is returned, the
    // accepted end goes to relay_mux_flow. `done` is set when the relay returns.
    tcp::socket app_connection(std::shared_ptr<MuxTunnel> t, std::string target, std::shared_ptr<std::atomic<bool>> done) {
        return rt.block_on([](Executor ex, std::shared_ptr<MuxTunnel> t, std::string target,
                              std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<tcp::socket> {
            tcp::acceptor local(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            tcp::socket app(ex);
            co_await app.async_connect(local.local_endpoint(), asio::use_awaitable);
            auto accepted = co_await local.async_accept(asio::use_awaitable);
            spawn(ex, [](tcp::socket s, std::shared_ptr<MuxTunnel> t, std::string target,
                         std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
                auto r = co_await relay_mux_flow(std::move(s), "127.0.0.1:1", target, t);
                EXPECT_TRUE(r.ok());
                done->store(true);
            }(std::move(accepted), t, target, done), "relay");
            co_return app;
        }(rt.executor(), std::move(t), std::move(target), std::move(done)));
    }

    Runtime rt{3, 1};
};

asio::awaitable<void> echo_hashing(tcp::socket s, std::shared_ptr<std::mutex> mu, std::shared_ptr<std::vector<std::string>> hashes) {
    Hasher h;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) break;
        h.add(buf.data(), n);
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) break;
    }
    std::lock_guard<std::mutex> g(*mu);
    hashes->push_back(h.hex());
}

// Writes the blob, half-closes, and hashes what comes back until the end.
asio::awaitable<std::string> push_and_hash(tcp::socket& app, const std::vector<std::uint8_t>& blob) {
    using namespace asio::experimental::awaitable_operators;
    Hasher back;
    std::size_t got = 0;
    auto writer = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(app, asio::buffer(blob), asio::use_awaitable);
    };
    auto reader = [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(65536);
        while (got < blob.size()) {
            auto [ec, n] = co_await app.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            back.add(buf.data(), n);
            got += n;
        }
    };
    co_await (writer() && reader());
    co_return back.hex();
}

TEST_F(MuxE2E, ManyFlowsCarryExactBytesBothWays) {
    TestServer srv;
    auto t = connect(srv);
    ASSERT_TRUE(t.ok()) << t.error().format_chain();
    auto tunnel = *t;
    EXPECT_TRUE(tunnel->is_alive());
    EXPECT_EQ(tunnel->next_flow_id(), 1u);
    EXPECT_EQ(tunnel->active_flows(), 0u);
    EXPECT_EQ(tunnel->bytes_transferred(), 0u);

    auto mu = std::make_shared<std::mutex>();
    auto target_hashes = std::make_shared<std::vector<std::string>>();
    LoopbackTarget target(rt.executor(), [mu, target_hashes](tcp::socket s) { return echo_hashing(std::move(s), mu, target_hashes); });

    std::vector<std::vector<std::uint8_t>> blobs;
    blobs.push_back(random_blob(20u << 20));
    for (int i = 0; i < 7; ++i) blobs.push_back(random_blob((1u << 20) + 977u * i));
    std::vector<std::string> sent, echoed(blobs.size());
    std::atomic<int> finished{0};
    std::vector<tcp::socket> apps;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        sent.push_back(sha256_hex(blobs[i]));
        apps.push_back(app_connection(tunnel, target.target(), std::make_shared<std::atomic<bool>>(false)));
    }
    for (std::size_t i = 0; i < blobs.size(); ++i)
        spawn(rt.executor(), [](tcp::socket& app, const std::vector<std::uint8_t>& blob, std::string& out,
                                std::atomic<int>& finished) -> asio::awaitable<void> {
            out = co_await push_and_hash(app, blob);
            ++finished;
        }(apps[i], blobs[i], echoed[i], finished), "app");
    ASSERT_TRUE(wait_until([&] { return finished.load() == static_cast<int>(blobs.size()); }, 180s));
    EXPECT_EQ(echoed, sent);
    for (auto& a : apps) a.close();
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(*mu);
        return target_hashes->size() == blobs.size();
    }));
    std::vector<std::string> at_target = *target_hashes, want = sent;
    std::sort(at_target.begin(), at_target.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(at_target, want);
    std::uint64_t total = 0;
    for (auto& b : blobs) total += b.size();
    EXPECT_EQ(tunnel->bytes_transferred(), 2 * total);
    tunnel->shutdown();
}

TEST_F(MuxE2E, CreditStallsWhileTheTargetIsNotReadingAndResumes) {
    TestServer srv({"--target-sndbuf", "65536"});
    auto tunnel = connect(srv).value();
    auto release = std::make_shared<Notify>();
    auto got = std::make_shared<std::atomic<std::size_t>>(0);
    auto hash = std::make_shared<std::string>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    LoopbackTarget target(rt.executor(), [release, got, hash, done](tcp::socket s) -> asio::awaitable<void> {
        boost::system::error_code ignored;
        s.set_option(asio::socket_base::receive_buffer_size(65536), ignored);
        co_await release->notified();
        Hasher h;
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec || n == 0) break;
            h.add(buf.data(), n);
            *got += n;
        }
        *hash = h.hex();
        done->store(true);
    });
    auto blob = random_blob(6u << 20);
    auto app = app_connection(tunnel, target.target(), std::make_shared<std::atomic<bool>>(false));
    std::atomic<bool> written{false};
    spawn(rt.executor(), [](tcp::socket& app, const std::vector<std::uint8_t>& blob, std::atomic<bool>& written) -> asio::awaitable<void> {
        co_await asio::async_write(app, asio::buffer(blob), asio::use_awaitable);
        app.shutdown(tcp::socket::shutdown_send);
        written = true;
    }(app, blob, written), "app writer");
    // The server returns credit only as the target takes bytes: the flow runs dry.
    ASSERT_TRUE(wait_until([&] { return tunnel->flow_credit(1) == std::optional<std::size_t>(0); }, 120s));
    EXPECT_FALSE(written.load());
    EXPECT_EQ(got->load(), 0u);
    release->notify_one();
    ASSERT_TRUE(wait_until([&] { return done->load(); }, 180s));
    EXPECT_TRUE(written.load());
    EXPECT_EQ(got->load(), blob.size());
    EXPECT_EQ(*hash, sha256_hex(blob));
    tunnel->shutdown();
}

TEST_F(MuxE2E, SilenceAndDesyncEndTheTunnelAndItsFlows) {
    struct Case {
        const char* fault;
        std::string line;
    };
    for (const Case& c : {Case{"mux-silent", "error|SOCKS5 multiplexed tunnel receive loop ended: WebSocket receive "
                                              "timeout (21s) — connection appears dead"},
                          Case{"mux-desync", "error|SOCKS5 multiplexed tunnel receive loop ended: Ratchet desync on "
                                              "mux tunnel"}}) {
        SCOPED_TRACE(c.fault);
        LogCapture logs;
        TestServer srv({"--fault", c.fault});
        MuxTiming timing;
        timing.receive_timeout = 300ms;  // the production value is 21 s
        auto tunnel = connect(srv, timing).value();
        auto flow = rt.block_on(MuxTunnel::open_flow(tunnel, "127.0.0.1", 9)).value();
        auto rx = flow.take_from_tunnel();
        ASSERT_TRUE(wait_until([&] { return !tunnel->is_alive(); }));
        EXPECT_FALSE(rt.block_on(rx.receive()).has_value());
        ASSERT_TRUE(wait_until([&] { return logs.sink().has(c.line); }));
        auto refused = rt.block_on(MuxTunnel::open_flow(tunnel, "127.0.0.1", 9));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "Mux tunnel receive loop is dead — reconnect required");
    }
}

TEST_F(MuxE2E, CloseFlowBothWays) {
    TestServer srv;
    auto tunnel = connect(srv).value();
    // Client first: everything written before the close reaches the target.
    auto got = std::make_shared<std::atomic<std::size_t>>(0);
    auto eof = std::make_shared<std::atomic<bool>>(false);
    LoopbackTarget sink(rt.executor(), [got, eof](tcp::socket s) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec || n == 0) break;
            *got += n;
        }
        eof->store(true);
    });
    auto blob = random_blob(300000);
    auto relay_done = std::make_shared<std::atomic<bool>>(false);
    auto app = app_connection(tunnel, sink.target(), relay_done);
    rt.block_on([](tcp::socket& app, const std::vector<std::uint8_t>& blob) -> asio::awaitable<void> {
        co_await asio::async_write(app, asio::buffer(blob), asio::use_awaitable);
    }(app, blob));
    app.close();
    ASSERT_TRUE(wait_until([&] { return eof->load() && relay_done->load(); }));
    EXPECT_EQ(got->load(), blob.size());
    ASSERT_TRUE(wait_until([&] { return !srv.records("mux").empty() && srv.records("mux").back()["msg"] == "CloseFlow"; }));

    // Server first: the target's end closes the flow and the client sees the end of stream.
    LoopbackTarget speaker(rt.executor(), [](tcp::socket s) -> asio::awaitable<void> {
        co_await asio::async_write(s, asio::buffer(std::string("bye")), asio::use_awaitable);
        s.close();
    });
    auto done2 = std::make_shared<std::atomic<bool>>(false);
    auto app2 = app_connection(tunnel, speaker.target(), done2);
    auto text = rt.block_on([](tcp::socket& app) -> asio::awaitable<std::string> {
        std::string out;
        auto [ec, n] = co_await asio::async_read(app, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
        (void)n;
        EXPECT_EQ(ec, asio::error::eof);
        co_return out;
    }(app2));
    EXPECT_EQ(text, "bye");
    ASSERT_TRUE(wait_until([&] { return done2->load() && !tunnel->has_flow(2); }));
    bool server_closed = false;
    for (auto& r : srv.records("mux")) server_closed |= r["msg"] == "ServerCloseFlow" && r["flow"] == 2;
    EXPECT_TRUE(server_closed);
    tunnel->shutdown();
}

TEST_F(MuxE2E, RefusedTargetFailsTheFlow) {
    LogCapture logs;
    TestServer srv;
    auto tunnel = connect(srv).value();
    std::uint16_t closed_port = 0;
    {
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        closed_port = a.local_endpoint().port();
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto app = app_connection(tunnel, fmt::format("127.0.0.1:{}", closed_port), done);
    ASSERT_TRUE(wait_until([&] { return done->load(); }));
    EXPECT_TRUE(logs.sink().has_prefix("warning|FlowFailed 1: "));
    EXPECT_FALSE(tunnel->has_flow(1));
    EXPECT_TRUE(tunnel->is_alive());
    tunnel->shutdown();
}

TEST_F(MuxE2E, HandshakeRefusals) {
    {
        TestServer srv({"--fault", "error-hello"});
        auto r = connect(srv);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Server rejected handshake: hello refused by test server (code 1)");
    }
    {
        TestServer srv;
        TestServer other;
        auto r = connect(srv, {}, other.bundle());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  "wire identity does not match the pre-loaded bundle's identity; refusing the proof instead of "
                  "binding X3DH to a new identity");
        EXPECT_FALSE(std::filesystem::exists(srv.identity_settings().known_hosts_file));
    }
}

}  // namespace
}  // namespace nolt::client
