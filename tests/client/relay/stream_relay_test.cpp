// The stream relay against the real test server's relay endpoint on 127.0.0.1: the
// target message's exact bytes, chunks padded to their buckets, bytes both ways, the
// server's end delivering what it sent, an undecryptable message ending the stream, the
// warnings naming only what ended the relay, another endpoint's message ending the stream
// with a warning that names it, the server refusing messages sealed under another payload
// type, and the identity check before the known-hosts decision.
#include "common/boringssl.hpp"

#include "client/relay/stream_relay.hpp"

#include <openssl/sha.h>

#include "core/crypto/primitives.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/connect_target.hpp"

#include "support/loopback_target.hpp"
#include "support/mux_test_support.hpp"

namespace nolt::client {
namespace {

using nolt::testing::echo;
using nolt::testing::LogCapture;
using nolt::testing::LoopbackTarget;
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

// The WARN lines since the relay started, in order (the first connection to a server
// also warns about its new identity before).
std::vector<std::string> relay_warnings(LogCapture& logs) {
    std::vector<std::string> out;
    bool started = false;
    for (auto& l : logs.sink().lines()) {
        started = started || l == "info|Starting bidirectional relay";
        if (started && l.rfind("warning|", 0) == 0) out.push_back(l);
    }
    return out;
}

class RelayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)nolt::testing::TestServerFiles::shared(); }

    // Connects a relay, sends the target, and relays the accepted end of a loopback
    // pair; returns the app's end. `done` is set once relay and shutdown have returned.
    Result<tcp::socket> start(TestServer& srv, std::uint16_t target_port, std::shared_ptr<std::atomic<bool>> done,
                              std::optional<core::X3DHPublicBundle> bundle = std::nullopt,
                              std::string path = "/relay") {
        return rt.block_on([](Executor ex, std::uint16_t server_port, core::X3DHPublicBundle bundle,
                              ServerIdentityConfig ids, std::uint16_t target_port, std::shared_ptr<std::atomic<bool>> done,
                              std::string path) -> asio::awaitable<Result<tcp::socket>> {
            auto target = nolt::testing::connect_target("127.0.0.1", server_port, path, TestServer::identity(),
                                                        bundle, ids);
            auto r = co_await StreamRelay::connect(std::move(target));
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
        }(rt.executor(), srv.port(), bundle.value_or(srv.bundle()), srv.identity_settings(), target_port, done,
          std::move(path)));
    }

    Runtime rt{2, 1};
};

TEST_F(RelayTest, TargetMessageThenPaddedChunksBothWays) {
    LogCapture logs;
    TestServer srv;
    LoopbackTarget target(rt.executor(), [](tcp::socket s) { return echo(std::move(s)); });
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
    LogCapture logs;
    TestServer srv;
    auto payload = std::make_shared<std::vector<std::uint8_t>>(300000);
    core::random_bytes(*payload);
    LoopbackTarget target(rt.executor(), [payload](tcp::socket s) -> asio::awaitable<void> {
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
    // The server's Close is an ordinary end: the local read it interrupts is no error.
    EXPECT_TRUE(logs.sink().has("debug|WebSocket closed by server"));
    EXPECT_TRUE(logs.sink().has("debug|First relay task exited cleanly"));
    EXPECT_EQ(relay_warnings(logs), std::vector<std::string>{});
}

TEST_F(RelayTest, AnUndecryptableMessageEndsTheStream) {
    LogCapture logs;
    TestServer srv({"--fault", "relay-garbage"});
    LoopbackTarget target(rt.executor(), [](tcp::socket s) -> asio::awaitable<void> {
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
    // The cause, and nothing from the tasks the relay stopped after it.
    auto warned = relay_warnings(logs);
    ASSERT_EQ(warned.size(), 2u) << fmt::format("{}", fmt::join(warned, "\n"));
    EXPECT_EQ(warned[0].rfind("warning|Decryption failed: ", 0), 0u) << warned[0];
    EXPECT_EQ(warned[1].rfind("warning|First relay task errored: Decryption failed: ", 0), 0u) << warned[1];
}

// A server path that leads to another endpoint: the full tunnel's answers with its address
// assignment. The relay ends saying so, and none of that message reaches the application.
TEST_F(RelayTest, AnotherEndpointsMessageEndsTheStreamNamingIt) {
    LogCapture logs;
    TestServer srv;
    LoopbackTarget target(rt.executor(), [](tcp::socket s) { return echo(std::move(s)); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto app = start(srv, target.port(), done, std::nullopt, "/api/v1/ws");
    ASSERT_TRUE(app.ok()) << app.error().format_chain();
    // The full tunnel's endpoint keeps its side open: a relay that let the message through
    // would never end the application's connection.
    auto got = rt.block_on([](tcp::socket& app) -> asio::awaitable<std::optional<std::string>> {
        using namespace asio::experimental::awaitable_operators;
        std::string out;
        auto ended = co_await (asio::async_read(app, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable)) ||
                               time_limit(10s));
        if (ended.index() == 1) co_return std::nullopt;
        co_return out;
    }(*app));
    ASSERT_TRUE(got.has_value()) << "the application's connection was not closed";
    EXPECT_EQ(*got, "");
    ASSERT_TRUE(wait_until([&] { return done->load(); }));
    const std::string cause = fmt::format(
        "Not relay data: the server sent payload type {} (the full tunnel's address assignment) where relay data "
        "(type 1) belongs; does the server's path lead to its relay endpoint?",
        core::kPayloadVirtualIp);
    EXPECT_EQ(relay_warnings(logs),
              (std::vector<std::string>{"warning|" + cause, "warning|First relay task errored: " + cause}));
}

// A strict server takes only data (payload type 1) on a relay, the target message
// included: a message sealed under another type is refused with a Close, and nothing of
// it reaches the target.
TEST_F(RelayTest, TheServerRefusesAnotherPayloadType) {
    struct Case {
        const char* name;
        bool on_target_message;  // else on the first chunk after it
        std::uint8_t type;
    };
    const Case cases[] = {
        {"target message as control", true, core::kPayloadControl},
        {"chunk as control", false, core::kPayloadControl},
        {"chunk as a DNS query", false, core::kPayloadDnsQuery},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer srv;
        auto received = std::make_shared<std::string>();
        LoopbackTarget target(rt.executor(), [received](tcp::socket s) -> asio::awaitable<void> {
            char b[256];
            for (;;) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
                if (ec) break;
                received->append(b, n);
            }
        });
        auto ended = rt.block_on([](TestServer& srv, std::uint16_t target_port,
                                    Case c) -> asio::awaitable<Result<WebSocketMessage::Kind>> {
            using namespace asio::experimental::awaitable_operators;
            auto server = nolt::testing::connect_target("127.0.0.1", srv.port(), "/relay", TestServer::identity(),
                                                        srv.bundle(), srv.identity_settings());
            auto r = co_await StreamRelay::connect(std::move(server));
            if (!r) co_return fail(std::move(r).error());
            auto seal = [&r](std::span<const std::uint8_t> plain, std::uint8_t type) -> Result<std::vector<std::uint8_t>> {
                auto msg = r->ratchet.encrypt(core::pad(plain).value(), type);
                if (!msg) return fail(Error(msg.error().display()));
                return msg->to_bytes();
            };
            const auto target = target_message("127.0.0.1", target_port);
            if (!c.on_target_message) {
                auto sent = co_await r->send_frame(target);
                if (!sent) co_return fail(std::move(sent).error());
            }
            const std::string chunk = "must not arrive";
            auto wire = c.on_target_message
                            ? seal(target, c.type)
                            : seal(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()), c.type);
            if (!wire) co_return fail(std::move(wire).error());
            WebSocketMessage m = WebSocketMessage::binary(std::move(*wire));
            auto sent = co_await WebSocketConnection::send(r->ws.outgoing, std::move(m));
            if (!sent) co_return fail(std::move(sent).error());
            std::optional<WebSocketMessage> in;
            for (;;) {
                auto next = co_await (r->ws.incoming.receive() || sleep_for(10s));
                if (next.index() == 1) co_return fail(Error("the server neither refused nor ended the relay"));
                in = std::get<0>(std::move(next));
                if (!in || in->kind == WebSocketMessage::Kind::Close) break;
            }
            auto tasks = std::move(r->ws.task_part);
            co_await WebSocketConnection::shutdown(std::move(tasks));
            co_return in ? in->kind : WebSocketMessage::Kind::Binary;
        }(srv, target.port(), c));
        ASSERT_TRUE(ended.ok()) << ended.error().format_chain();
        EXPECT_EQ(*ended, WebSocketMessage::Kind::Close);
        auto refused = srv.records("payload_type_refused");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0]["channel"], "relay");
        EXPECT_EQ(refused[0]["type"], c.type);
        EXPECT_EQ(refused[0]["expected"], core::kPayloadData);
        EXPECT_EQ(*received, "");
    }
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
