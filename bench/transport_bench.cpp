// Connecting to a server on loopback, the client's whole way against the bare one, side
// by side in one run:
//
//   full: connect_tunnel: key and bundle files, TCP, TLS 1.3, WebSocket upgrade, the
//         X3DH handshake with the identity decision and known-hosts save, the receive
//         task and the address assignment
//   bare: connect_websocket alone: TCP, TLS 1.3 and the WebSocket upgrade
//
//   baseline: a minimal BoringSSL client: blocking TCP, TLS 1.3 from one SSL_CTX made
//         once, the same upgrade request, the 101 reply read
//
// All go to one nolt-testserver (started here, beside this program in the build
// folder) with a throwaway CA; no session is resumed in any (no resumption store).
// Goals: full / bare <= 1.5 and bare / baseline <= 1 (real time, medians).
//
// Two more rows split the difference: the known-hosts save alone (it flushes the file to
// disk on every handshake, so its cost is the disk's, not ours), and the full connect
// with the known-hosts file on a memory file system, which is the full path less that
// flush.
#include "common/boringssl.hpp"

#include "client/transport/known_hosts.hpp"
#include "client/transport/tunnel.hpp"
#include "client/transport/websocket_stream.hpp"
#include "common/codec.hpp"
#include "core/crypto/bundle.hpp"
#include "core/crypto/identity.hpp"
#include "support/connect_target.hpp"
#include "support/test_server.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace nolt;
using namespace nolt::client;

struct Peer {
    // The program's one CA: the trust anchors load once per process, and the other
    // benchmarks of this program connect too.
    const nolt::testing::TestServerFiles& files = nolt::testing::TestServerFiles::shared();
    std::optional<nolt::testing::TestServer> server;
    std::uint16_t port = 0;
    ServerIdentityConfig ids;
    core::X3DHPublicBundle bundle;

    // Given to every connect, as the client does once it has resolved the server: the
    // benchmark measures connecting, not the system's resolver.
    boost::asio::ip::tcp::endpoint endpoint() const {
        return {boost::asio::ip::make_address("127.0.0.1"), port};
    }

    Peer() {
        server.emplace(fs::read_symlink("/proc/self/exe").parent_path() / "nolt-testserver", files,
                       files.dir() / "server", std::vector<std::string>{"--threads", "0"}, false);
        port = server->port();
        std::ifstream b(server->bundle());
        bundle = core::read_prekey_bundle(std::string(std::istreambuf_iterator<char>(b), {})).value();
        ids.known_hosts_file = files.dir() / "known_hosts.json";
        spdlog::set_level(spdlog::level::err);
    }
};

Peer& peer() {
    static Peer p;
    return p;
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
    std::optional<T> out;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(a)); },
                          boost::asio::detached);
    io.restart();
    while (!out) io.run_one();  // the session's own tasks keep running afterwards
    return std::move(*out);
}

void BM_Connect_Bare(benchmark::State& state) {
    auto& p = peer();
    boost::asio::io_context io;  // one runtime for the whole run, as in the client
    for (auto _ : state) {
        auto ws = run(io, connect_websocket("127.0.0.1", p.port, "/api/v1/ws", TlsFingerprint::Chrome, std::nullopt,
                                            nullptr, p.endpoint()));
        if (!ws) state.SkipWithError(ws.error().message().c_str());
        benchmark::DoNotOptimize(ws);
    }
}


// The baseline: what a small hand-written client needs for the same result.
struct BaselineClient {
    bssl::UniquePtr<SSL_CTX> ctx;

    explicit BaselineClient(const fs::path& ca) : ctx(SSL_CTX_new(TLS_method())) {
        static const std::uint8_t alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
        SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) std::abort();
    }

    // TCP + TLS 1.3 + the upgrade; false on any failure.
    bool connect(std::uint16_t port) const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
        if (ok) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
            SSL_set_fd(ssl.get(), fd);
            ok = SSL_connect(ssl.get()) == 1;
        }
        if (ok) {
            std::uint8_t nonce[16];
            RAND_bytes(nonce, sizeof nonce);
            const std::string req = fmt::format(
                "GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\nsec-fetch-site: same-origin\r\n"
                "sec-fetch-mode: websocket\r\nsec-fetch-dest: websocket\r\npragma: no-cache\r\n"
                "cache-control: no-cache\r\nuser-agent: {}\r\naccept: */*\r\n"
                "accept-encoding: gzip, deflate, br\r\naccept-language: en-US,en;q=0.9\r\n\r\n",
                port, base64_encode(std::span<const std::uint8_t>(nonce, sizeof nonce)), kBrowserUserAgent);
            ok = SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())) == static_cast<int>(req.size());
        }
        std::string reply;
        while (ok && reply.find("\r\n\r\n") == std::string::npos) {
            char buf[1024];
            int n = SSL_read(ssl.get(), buf, sizeof buf);
            if (n <= 0) ok = false;
            else reply.append(buf, static_cast<std::size_t>(n));
        }
        ok = ok && reply.rfind("HTTP/1.1 101", 0) == 0;
        ssl.reset();
        ::close(fd);
        ERR_clear_error();
        return ok;
    }
};

void BM_Connect_Baseline(benchmark::State& state) {
    auto& p = peer();
    BaselineClient client(p.files.ca());
    for (auto _ : state) {
        if (!client.connect(p.port)) state.SkipWithError("baseline connect failed");
    }
}

void connect_full(benchmark::State& state, const ServerIdentityConfig& ids) {
    auto& p = peer();
    boost::asio::io_context io;  // one runtime for the whole run, as in the client
    // The record is built once, as the client builds it once per server.
    const auto target = nolt::testing::connect_target("127.0.0.1", p.port, "/api/v1/ws", p.files.identity(),
                                                      p.bundle, ids, nullptr);
    for (auto _ : state) {
        auto tc = run(io, connect_tunnel(target, p.endpoint(), TunnelConnectOptions{}));
        if (!tc) state.SkipWithError(tc.error().message().c_str());
        benchmark::DoNotOptimize(tc);
    }
}

void BM_Connect_Full(benchmark::State& state) { connect_full(state, peer().ids); }

void BM_Connect_Full_KnownHostsInMemory(benchmark::State& state) {
    auto ids = peer().ids;
    char tmpl[] = "/dev/shm/nolt-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("no /dev/shm");
        return;
    }
    ids.known_hosts_file = fs::path(tmpl) / "known_hosts.json";
    connect_full(state, ids);
    fs::remove_all(tmpl);
}

void BM_KnownHostsSave(benchmark::State& state) {
    auto& p = peer();
    KnownHosts hosts;
    hosts.trust_new("127.0.0.1:" + std::to_string(p.port), "ik:1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    const auto path = p.files.dir() / "known_hosts_save.json";
    for (auto _ : state) {
        hosts.touch("127.0.0.1:" + std::to_string(p.port));
        auto saved = hosts.save(path);
        if (!saved) state.SkipWithError(saved.error().message().c_str());
    }
}

BENCHMARK(BM_Connect_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect_Bare)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect_Full)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect_Full_KnownHostsInMemory)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnownHostsSave)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
