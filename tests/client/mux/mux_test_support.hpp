#pragma once
// Shared by the multiplexed-tunnel, pool and relay tests: a tunnel over in-memory
// queues with a scripted server peer, polling a state without assuming progress, and
// the real test server on loopback with a certificate authority made here.
#include "client/mux/mux_tunnel.hpp"
#include "support/spawn.hpp"
#include "core/crypto/bundle.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/crypto/x25519.hpp"
#include "core/protocol/message.hpp"
#include "core/protocol/padding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client/transport/websocket_test_support.hpp"

namespace nolt::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `io` until `done()` holds; fails the test when it has not after `limit` (a safety
// net only: the outcome never depends on how fast things run).
template <class Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        io.run_for(2ms);
        io.restart();
    }
    return true;
}

// Waits from a plain thread until `done()` holds (for tests on a multi-threaded runtime).
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The server's half of a session started from `secret`: it receives on the client's
// sending chain, sends on the other, and never turns its ratchet key.
class PeerRatchet {
public:
    explicit PeerRatchet(std::span<const std::uint8_t, 32> secret) {
        auto [a, b] = core::ratchet_kdf::init(secret);
        recv_ = std::move(a);
        send_ = std::move(b);
        dh_ = core::X25519KeyPair::generate().public_key;
    }
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain, std::uint8_t type) {
        auto [mk, next] = core::ratchet_kdf::chain_step(send_);
        core::RatchetMessage m;
        m.header.dh_public = dh_;
        m.header.message_number = sent_++;
        m.header.payload_type = type;
        m.nonce = core::random_nonce();
        m.ciphertext = core::ChaChaCipher(mk.span()).seal(m.nonce, core::ratchet_aad(true, m.header), plain).value();
        send_ = std::move(next);
        return m.to_bytes().value();
    }
    // The plaintext (still padded) and the payload type of one client message.
    std::pair<std::vector<std::uint8_t>, std::uint8_t> open(std::span<const std::uint8_t> bytes) {
        auto m = core::RatchetMessage::from_bytes(bytes).value();
        while (received_ < m.header.message_number) {
            recv_ = std::move(core::ratchet_kdf::chain_step(recv_).second);
            ++received_;
        }
        auto [mk, next] = core::ratchet_kdf::chain_step(recv_);
        recv_ = std::move(next);
        ++received_;
        auto plain = core::ChaChaCipher(mk.span()).open(m.nonce, core::ratchet_aad(true, m.header), m.ciphertext);
        EXPECT_TRUE(plain.ok());
        return {plain.ok() ? std::move(*plain) : std::vector<std::uint8_t>{}, m.header.payload_type};
    }

private:
    core::ChainKey send_, recv_;
    core::X25519Public dh_{};
    std::uint32_t sent_ = 0, received_ = 0;
};

inline std::vector<std::uint8_t> frame_bytes(std::uint32_t flow, std::vector<std::uint8_t> payload) {
    return core::MuxFrame(flow, std::move(payload)).encode().value().to_vector();
}
inline std::vector<std::uint8_t> control_frame(const core::ControlMessage& m) {
    return core::MuxFrame::from_bytes(0, m.encode().value()).encode().value().to_vector();
}

// A tunnel whose WebSocket is two in-memory queues; the test plays the server.
struct MemTunnel {
    struct Sent {
        std::vector<std::uint8_t> padded;
        std::uint8_t type = 0;
        core::MuxFrame frame;
    };

    explicit MemTunnel(client::MuxTiming timing = quiet()) {
        std::array<std::uint8_t, 32> secret{};
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(3 * i + 1);
        peer.emplace(secret);
        auto ex = io.get_executor();
        in = std::make_shared<client::MessageQueue>(ex, client::kWebSocketQueueCapacity);
        out = std::make_shared<client::OutgoingSender::State>(ex);
        tunnel = client::MuxTunnel::create(ex, client::OutgoingSender(out), core::RatchetState(secret, true),
                                           client::WebSocketTasks{}, std::move(timing));
        client::MuxTunnel::start(tunnel, client::IncomingReceiver(in));
    }
    ~MemTunnel() {
        if (tunnel) tunnel->shutdown();
        in->close();
        io.restart();
        io.run_for(20ms);
    }

    static client::MuxTiming quiet() {
        client::MuxTiming t;
        t.receive_timeout = std::chrono::hours(1);
        t.keepalive_min = t.keepalive_max = std::chrono::hours(1);
        return t;
    }

    // Server → client: one sealed, padded plaintext.
    void deliver_plain(std::span<const std::uint8_t> plain, std::uint8_t type = core::kPayloadData) {
        EXPECT_TRUE(in->try_send(client::WebSocketMessage::binary(peer->seal(core::pad(plain).value(), type))));
    }
    void deliver(client::WebSocketMessage m) { EXPECT_TRUE(in->try_send(std::move(m))); }
    void settle() {
        for (int i = 0; i < 20; ++i) {
            io.restart();
            io.poll();
        }
    }
    // Client → server: everything queued so far, opened.
    std::vector<Sent> drain() {
        std::vector<Sent> outv;
        while (auto m = out->q.try_receive()) {
            auto [padded, type] = peer->open(m->data);
            auto data = core::unpad(padded).value();
            outv.push_back({padded, type, core::MuxFrame::decode(data).value()});
        }
        return outv;
    }

    client::MuxFlow open(std::string host = "127.0.0.1", std::uint16_t port = 80) {
        return run_co(io, client::MuxTunnel::open_flow(tunnel, host, port)).value();
    }

    asio::io_context io;
    std::optional<PeerRatchet> peer;
    std::shared_ptr<client::MessageQueue> in;
    std::shared_ptr<client::OutgoingSender::State> out;
    std::shared_ptr<client::MuxTunnel> tunnel;
};

// A certificate authority, a server certificate for 127.0.0.1 and a client identity key,
// made once per test binary run.
struct TestPki {
    fs::path dir;
    std::shared_ptr<const core::IdentityKeyPair> identity =
        std::make_shared<const core::IdentityKeyPair>(core::IdentityKeyPair::generate());

    static TestPki& get() {
        static TestPki pki;
        return pki;
    }

private:
    TestPki() {
        char tmpl[] = "/tmp/nolt-mux-pki-XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string d = dir.string();
        const std::string cmd =
            "cd " + d +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
            " -days 2 -subj /CN=nolt-test-ca -addext basicConstraints=critical,CA:TRUE 2>/dev/null"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
            " -subj /CN=localhost 2>/dev/null"
            " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
            " -days 2 -extfile ext.cnf 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "test PKI: " << cmd;
        // The platform root store reads this file.
        setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    }
};

// nolt-testserver on 127.0.0.1, stopped with the object.
class TestServer {
public:
    explicit TestServer(std::vector<std::string> extra = {}) {
        auto& pki = TestPki::get();
        char tmpl[] = "/tmp/nolt-mux-srv-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::vector<std::string> args{std::string(NOLT_BINARY_DIR) + "/nolt-testserver",
                                      "--cert", (pki.dir / "server.pem").string(),
                                      "--key", (pki.dir / "server.key").string(),
                                      "--state-dir", dir_.string(),
                                      "--record", (dir_ / "record.jsonl").string(),
                                      "--port-file", (dir_ / "port").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = nolt::testing::spawn_quiet(args);
        for (int i = 0; i < 1000 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(10ms);
        std::ifstream in(dir_ / "port");
        in >> port_;
        std::ifstream b(dir_ / "bundle.json");
        std::string text((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
        bundle_ = core::read_prekey_bundle(text).value();
    }
    ~TestServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }
    std::uint16_t port() const { return port_; }
    const core::X3DHPublicBundle& bundle() const { return bundle_; }
    fs::path dir() const { return dir_; }
    // Identity settings that trust this server on first use, with a file of their own.
    client::ServerIdentityConfig identity_settings() const {
        client::ServerIdentityConfig s;
        s.trust_on_first_use = true;
        s.known_hosts_file = (dir_ / "known_hosts.json").string();
        return s;
    }
    std::vector<nlohmann::json> records(const std::string& event) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / "record.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j["event"] == event) out.push_back(j);
        }
        return out;
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    core::X3DHPublicBundle bundle_;
};

}  // namespace nolt::testing
