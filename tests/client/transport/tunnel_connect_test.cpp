// connect_tunnel against the real test server on loopback: TLS with a CA made here,
// the upgrade, the handshake, the address assignment, frames both ways, the identity
// refusals and the server's fault knobs. No name is resolved and nothing leaves 127.0.0.1.
#include "client/transport/tunnel.hpp"

#include "client/config/file_text.hpp"
#include "client/transport/identity_verification.hpp"
#include "common/codec.hpp"
#include "core/crypto/identity.hpp"
#include "core/identity_pin.hpp"
#include "core/protocol/padding.hpp"
#include "tls/resumption.hpp"

#include <gtest/gtest.h>

#include "support/connect_target.hpp"
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "client/transport/websocket_test_support.hpp"
#include "support/test_server.hpp"

namespace nolt::client {
namespace {

using namespace std::chrono_literals;
using nolt::testing::LogCapture;
using nolt::testing::run_co;
namespace fs = std::filesystem;

fs::path g_dir;  // CA, certificate and the client's key, shared by every case
const nolt::testing::TestServerFiles* g_files = nullptr;

// The real test server beside this program, with the suite's certificate.
struct TestServer : nolt::testing::TestServer {
    TestServer(const fs::path& dir, std::vector<std::string> extra)
        : nolt::testing::TestServer(fs::path(NOLT_BINARY_DIR) / "nolt-testserver", *g_files, dir, std::move(extra)) {}
};

class TunnelConnectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The program's one CA, trusted already: the trust anchors load once per process.
        g_files = &nolt::testing::TestServerFiles::shared();
        g_dir = g_files->dir();
        client_x25519 = g_files->client_x25519();
    }

    static inline std::string client_x25519;
    asio::io_context io;

    Result<std::shared_ptr<TunnelConnection>> connect(TestServer& srv, const ServerIdentityConfig& ids,
                                                      TunnelConnectOptions opts = {}) {
        auto bundle = run_co(io, load_prekey_bundle(srv.bundle()));
        if (!bundle) return fail(std::move(bundle).error());
        auto target = nolt::testing::connect_target("127.0.0.1", srv.port(), "/api/v1/ws", g_files->identity(),
                                                    std::move(*bundle), ids);
        return run_co(io, connect_tunnel(std::move(target), std::nullopt, std::move(opts)));
    }
    ServerIdentityConfig fresh_identity(const std::string& name) {
        ServerIdentityConfig ids;
        ids.known_hosts_file = g_dir / (name + "-known_hosts.json");
        fs::remove(ids.known_hosts_file);
        return ids;
    }
};

TEST(TunnelConnectKeys, IdentityKeyErrorsNameTheFile) {
    // The key is read before any connection is tried: no server is needed.
    const fs::path dir = fs::temp_directory_path() / ("nolt-tunnel-key-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path malformed = dir / "malformed.key";
    std::ofstream(malformed) << "N-OLT-IDENTITY-v1\n";
    // A file that cannot be read is said to be so, not called a malformed key.
    const std::pair<fs::path, std::vector<std::string>> cases[] = {
        {dir / "absent.key", {"Failed to read the key file", "No such file or directory"}},
        {dir, {"Failed to read the key file", "it is a folder, not a regular file"}},
        {malformed, {"invalid key format: Invalid identity key file: too few lines"}},
    };
    for (const auto& [key, causes] : cases) {
        asio::io_context io;
        ClientConfig config;
        config.identity_key_file = key;
        auto r = run_co(io, load_tunnel_target(ServerUrl{"127.0.0.1", 9, "/api/v1/ws"}, config,
                                               tls::ResumptionStore::create()));
        ASSERT_FALSE(r.ok()) << key;
        std::vector<std::string> chain{"Failed to load identity key: \"" + key.string() + "\""};
        chain.insert(chain.end(), causes.begin(), causes.end());
        EXPECT_EQ(r.error().chain(), chain);
    }
    fs::remove_all(dir);
}

TEST_F(TunnelConnectTest, HandshakeAssignmentAndFramesBothWays) {
    TestServer srv(g_dir / "happy", {});
    auto ids = fresh_identity("happy");
    auto tc = connect(srv, ids);
    ASSERT_TRUE(tc.ok()) << tc.error().format_chain();
    auto& t = **tc;
    EXPECT_EQ(format_optional_address(t.ipv4), "Some(10.8.0.2)");
    EXPECT_EQ(format_optional_address(t.gateway_ip), "Some(10.8.0.1)");
    EXPECT_EQ(t.mtu, 1400);
    EXPECT_TRUE(t.is_alive());

    // Two frames up in one message; the server echoes them in one message back.
    auto frames = t.take_frame_receiver();
    ASSERT_TRUE(frames);
    EXPECT_FALSE(t.take_frame_receiver());
    std::vector<core::MuxFrame> got = run_co(io, [&]() -> asio::awaitable<std::vector<core::MuxFrame>> {
        std::vector<std::uint8_t> plain;
        std::vector<std::uint8_t> a{1, 2, 3}, b(500, 7);
        (void)core::MuxFrame(5, std::move(a)).encode_into(plain);
        (void)core::MuxFrame(9, std::move(b)).encode_into(plain);
        auto padded = core::pad(plain);
        auto held = co_await t.ratchet->mutex.lock();
        auto msg = t.ratchet->state.encrypt(*padded, core::kPayloadData);
        held.reset();
        auto bytes = msg->to_bytes();
        WebSocketMessage up = WebSocketMessage::binary(*bytes);
        auto sent = co_await WebSocketConnection::send(t.writer, std::move(up));
        EXPECT_TRUE(sent.ok());
        std::vector<core::MuxFrame> out;
        for (int i = 0; i < 2; ++i) {
            auto f = co_await frames->receive();
            if (!f) break;
            out.push_back(std::move(*f));
        }
        co_return out;
    }());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].flow_id, 5u);
    EXPECT_EQ(got[0].payload.to_vector(), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(got[1].flow_id, 9u);
    EXPECT_EQ(got[1].payload.size(), 500u);

    // What the server saw: TLS 1.3 only, ALPN http/1.1, no SNI for an IP literal, and
    // the upgrade head as the browser would write it.
    auto hello = srv.records("client_hello");
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0]["supported_versions"], nlohmann::json::array({0x0304}));
    EXPECT_EQ(hello[0]["alpn"], nlohmann::json::array({"http/1.1"}));
    EXPECT_TRUE(hello[0]["sni"].is_null());
    auto up = srv.records("upgrade");
    ASSERT_EQ(up.size(), 1u);
    std::string head = up[0]["head"];
    EXPECT_EQ(head.rfind("GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                             "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: ",
                         0),
              0u)
        << head;
    auto hs = srv.records("handshake");
    ASSERT_EQ(hs.size(), 2u);
    EXPECT_TRUE(hs[0]["message"]["Hello"]["session_token"].is_null());
    EXPECT_TRUE(hs[0]["message"]["Hello"]["connection_nonce"].is_null());
    EXPECT_EQ(hs[0]["message"]["Hello"]["capabilities"], 1);
    EXPECT_EQ(srv.records("admission")[0]["mac_ok"], true);

    // First use was remembered under host:port with the server's canonical pin.
    auto hosts = KnownHosts::load(ids.known_hosts_file);
    ASSERT_TRUE(hosts.ok());
    auto bundle = core::read_prekey_bundle(*read_utf8_file(srv.bundle(), kPrekeyBundleMaxBytes, kPrekeyBundleWhat));
    auto* entry = hosts->lookup("127.0.0.1:" + std::to_string(srv.port()));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->fingerprint, pin_for_identity_key(*bundle));

    // A second connection verifies against the stored pin.
    LogCapture logs;
    auto again = connect(srv, ids);
    ASSERT_TRUE(again.ok()) << again.error().format_chain();
    EXPECT_TRUE(logs.sink().has("info|Server identity verified"));
    frames->close();
}

TEST_F(TunnelConnectTest, RefusalsAndFaults) {
    struct Case {
        const char* name;
        std::vector<std::string> server_args;
        std::function<void(ServerIdentityConfig&)> settings;
        std::string error_prefix;  // empty: connects
    };
    const std::string other_pin = core::identity_pin_for_key(std::array<std::uint8_t, 32>{9}).value();
    const Case cases[] = {
        {"error instead of ServerHello", {"--fault", "error-hello"}, nullptr,
         "Unexpected handshake message type from server"},
        {"key not on the allow list", {"--allow", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}, nullptr,
         "server refused this client key: client key not on the allow list"},
        {"key on the allow list", {"--allow", client_x25519}, nullptr, ""},
        {"configured fingerprint differs", {}, [&](ServerIdentityConfig& s) { s.fingerprint = other_pin; },
         "Server identity mismatch! Expected " + other_pin + ", got ik:1:"},
        {"mismatch refused even with reject_mismatch false", {},
         [&](ServerIdentityConfig& s) {
             s.fingerprint = other_pin;
             s.reject_mismatch = false;
         },
         "Server identity mismatch! Expected "},
        {"no first use allowed", {}, [](ServerIdentityConfig& s) { s.trust_on_first_use = false; },
         "Server identity verification failed: unknown server identity rejected"},
        {"stalled server", {"--fault", "stall"}, nullptr,
         "Connecting to 127.0.0.1:"},
    };
    int n = 0;
    for (const auto& c : cases) {
        TestServer srv(g_dir / ("case" + std::to_string(n++)), c.server_args);
        auto ids = fresh_identity("case");
        if (c.settings) c.settings(ids);
        TunnelConnectOptions opts;
        opts.connect_limit = 1500ms;
        auto start = std::chrono::steady_clock::now();
        auto r = connect(srv, ids, std::move(opts));
        if (c.error_prefix.empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().format_chain());
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error().format_chain();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    }
}

// The client closes its own session (as a shutdown does): the server answers, and the
// receive loop ends on that answer as "closed by server", with no failure logged.
TEST_F(TunnelConnectTest, OurCloseEndsTheReceiveLoopOnTheServersAnswer) {
    TestServer srv(g_dir / "own-close", {});
    auto ids = fresh_identity("own-close");
    auto tc = connect(srv, ids);
    ASSERT_TRUE(tc.ok()) << tc.error().format_chain();
    auto& t = **tc;
    LogCapture logs;
    run_co(io, [&]() -> asio::awaitable<int> {
        auto queued = co_await WebSocketConnection::send(t.writer, WebSocketMessage::close(1000, "bye"));
        EXPECT_TRUE(queued.ok());
        while (t.is_alive()) co_await sleep_for(5ms);
        co_return 0;
    }());
    EXPECT_TRUE(logs.sink().has("info|WebSocket closed by server"));
    EXPECT_FALSE(logs.sink().has("info|WebSocket channel closed - receive loop ending"));
    EXPECT_FALSE(logs.sink().has_prefix("error|"));
}

TEST_F(TunnelConnectTest, SessionsWithoutAnAddress) {
    struct Case {
        const char* fault;
        const char* warning;
        bool alive_after;
        std::chrono::milliseconds wait;
    };
    // A close ends the wait at once: given a wait far longer than any loaded machine's
    // connect, it must end well inside it.
    const Case cases[] = {
        {"no-address", "warning|Timeout waiting for VirtualIp assignment from server", true, 1500ms},
        {"close-after-accept", "warning|VirtualIp channel closed without receiving assignment", false, 60s},
    };
    for (const auto& c : cases) {
        TestServer srv(g_dir / c.fault, {"--fault", c.fault});
        LogCapture logs;
        TunnelConnectOptions opts;
        opts.address_wait = c.wait;
        auto start = std::chrono::steady_clock::now();
        auto r = connect(srv, fresh_identity(c.fault), std::move(opts));
        ASSERT_TRUE(r.ok()) << c.fault << ": " << r.error().format_chain();
        EXPECT_FALSE((*r)->ipv4.has_value()) << c.fault;
        EXPECT_FALSE((*r)->gateway_ip.has_value()) << c.fault;
        EXPECT_EQ((*r)->mtu, kDefaultTunnelMtu) << c.fault;
        EXPECT_TRUE(logs.sink().has(c.warning)) << c.fault;
        if (!c.alive_after) {
            // The loop saw the close: the wait did not run its course.
            EXPECT_LT(std::chrono::steady_clock::now() - start, c.wait / 2);
            EXPECT_FALSE((*r)->is_alive());
        }
    }
}

}  // namespace
}  // namespace nolt::client
