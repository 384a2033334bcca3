// Connecting to a server on loopback, the client's whole way against the bare one, side
// by side in one run:
//
//   full: connect_tunnel: key and bundle files, TCP, TLS 1.3, WebSocket upgrade, the
//         X3DH handshake with the identity decision and known-hosts save, the receive
//         task and the address assignment
//   bare: connect_websocket alone: TCP, TLS 1.3 and the WebSocket upgrade
//
// Both go to one nolt-testserver (started here, beside this program in the build
// folder) with a throwaway CA made by the openssl tool; no session is resumed in either
// (a fresh resumption store each time). Goal: full / bare <= 1.5 (real time).
//
// Two more rows split the difference: the known-hosts save alone (it flushes the file to
// disk on every handshake, so its cost is the disk's, not ours), and the full connect
// with the known-hosts file on a memory file system, which is the full path less that
// flush.
#include "client/transport/known_hosts.hpp"
#include "client/transport/tunnel.hpp"
#include "client/transport/websocket_stream.hpp"
#include "common/codec.hpp"
#include "core/crypto/identity.hpp"
#include "support/test_server.hpp"

#include <benchmark/benchmark.h>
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
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace nolt;
using namespace nolt::client;

struct Peer {
    nolt::testing::TestServerFiles files;
    std::optional<nolt::testing::TestServer> server;
    std::uint16_t port = 0;
    ServerIdentityConfig ids;

    Peer() {
        files.trust_ca();
        server.emplace(fs::read_symlink("/proc/self/exe").parent_path() / "nolt-testserver", files,
                       files.dir() / "server", std::vector<std::string>{}, false);
        port = server->port();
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
    for (auto _ : state) {
        boost::asio::io_context io;
        auto ws = run(io, connect_websocket("127.0.0.1", p.port, "/api/v1/ws", TlsFingerprint::Chrome, std::nullopt,
                                            tls::ResumptionStore::create(), std::nullopt));
        if (!ws) state.SkipWithError(ws.error().message().c_str());
        benchmark::DoNotOptimize(ws);
    }
}

void connect_full(benchmark::State& state, const ServerIdentityConfig& ids) {
    auto& p = peer();
    for (auto _ : state) {
        boost::asio::io_context io;
        auto tc = run(io, connect_tunnel("127.0.0.1", p.port, "/api/v1/ws", TlsFingerprint::Chrome, std::nullopt,
                                         p.files.identity_key(), p.server->bundle(), ids,
                                         tls::ResumptionStore::create(), std::nullopt));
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

BENCHMARK(BM_Connect_Bare)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect_Full)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connect_Full_KnownHostsInMemory)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnownHostsSave)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
