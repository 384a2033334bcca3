// Multiplexed tunnels against the bare WebSocket, side by side in one run, to one
// nolt-testserver on loopback (started here, beside this program):
//
//   BM_Upload_BareWebSocket  TLS + WebSocket, no handshake or encryption: binary messages
//                            of exactly the size a full flow chunk takes on the wire
//   BM_Upload_MuxOneFlow     one flow: a local TCP client → relay_mux_flow → tunnel →
//                            server → a loopback target that counts the bytes
//   BM_Upload_MuxFlows       k flows at once on one tunnel, or on a pool of 4 tunnels;
//                            aggregate rate and the slowest flow's rate over the mean
//   BM_OpenFlow_WarmPool     CreateFlow → FlowCreated on a warm pool (target on loopback)
//   BM_IdleFlowMemory        resident set growth per idle open flow, 1000 flows
//
// Goals: MuxOneFlow / BareWebSocket ≥ 0.7; slowest ≥ 0.5 × mean; open p50 ≤ 0.3 ms;
// ≤ 64 KiB per idle flow. Payload rates count the bytes the client's application sent.
#include "client/main/allocator_settings.hpp"
#include "client/mux/mux_tunnel.hpp"
#include "client/pool/tunnel_pool.hpp"
#include "common/idle_trim.hpp"
#include "support/test_server.hpp"
#include "client/transport/websocket_stream.hpp"
#include "core/crypto/identity.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/protocol/padding.hpp"

#include <benchmark/benchmark.h>

#include "support/connect_target.hpp"
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace nolt;
using namespace nolt::client;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kUploadBytes = 64u << 20;

// The test server beside this program, with the program's throwaway CA trusted, on a loop
// per CPU it may use: the pooled runs' tunnels must not queue behind each other there.
struct Server {
    nolt::testing::TestServer srv;
    std::uint16_t port = 0;
    ServerIdentityConfig ids;
    core::X3DHPublicBundle bundle;
    std::shared_ptr<const core::IdentityKeyPair> identity = nolt::testing::TestServerFiles::shared().identity();

    Server()
        : srv(fs::read_symlink("/proc/self/exe").parent_path() / "nolt-testserver", nolt::testing::TestServerFiles::shared(),
              nolt::testing::TestServerFiles::shared().dir() / "mux-bench", {"--threads", "0"}, /*record=*/false),
          port(srv.port()) {
        std::ifstream b(srv.bundle());
        std::string text((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
        bundle = core::read_prekey_bundle(text).value();
        ids.trust_on_first_use = true;
        ids.known_hosts_file = srv.dir() / "known_hosts.json";
        spdlog::set_level(spdlog::level::err);
    }
};

Server& server() {
    static Server s;
    return s;
}
// Trimmed when idle as the client's runtime is, so the steady state is measured with it.
Runtime& runtime() {
    static Runtime rt(std::getenv("NOLT_BENCH_THREADS") ? std::atoi(std::getenv("NOLT_BENCH_THREADS")) : 4, 1);
    [[maybe_unused]] static const bool trimmed = (start_idle_trim(rt, {.release = release_free_memory}), true);
    return rt;
}

asio::awaitable<Result<std::shared_ptr<MuxTunnel>>> connect_tunnel() {
    auto& s = server();
    return connect_mux_tunnel(nolt::testing::connect_target("127.0.0.1", s.port, "/bench", s.identity, s.bundle, s.ids),
                              "/bench/mux", MuxTiming{});
}

// A loopback target that counts what each connection receives and notes when a
// connection has received `expect` bytes.
class Sink {
public:
    explicit Sink(Executor ex) : acceptor_(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        spawn(ex, accept_loop(this), "sink");
    }
    ~Sink() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }
    std::string target() const { return fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port()); }
    void expect(std::size_t per_connection, std::size_t connections) {
        std::lock_guard<std::mutex> g(mu_);
        per_conn_ = per_connection;
        done_at_.clear();
        want_ = connections;
        total_ = 0;
    }
    // Completion instants of the connections that reached their share, once all did.
    // Waits on a condition, not in a sleeping loop: short sleeps cost a core here, and
    // the loops being measured share the machine with this thread.
    std::vector<Clock::time_point> wait_all() {
        std::unique_lock<std::mutex> g(mu_);
        all_done_.wait(g, [this] { return done_at_.size() >= want_; });
        return done_at_;
    }

private:
    static asio::awaitable<void> accept_loop(Sink* self) {
        for (;;) {
            auto [ec, s] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            spawn(s.get_executor(), self->count(std::move(s)), "sink conn");
        }
    }
    // The first byte is read on its own, so an idle connection holds no buffer: the
    // idle-flow benchmark measures this process's resident set.
    asio::awaitable<void> count(tcp::socket s) {
        std::uint8_t first = 0;
        std::vector<std::uint8_t> buf;
        std::size_t got = 0;
        bool noted = false;
        for (;;) {
            const auto into = buf.empty() ? asio::buffer(&first, 1) : asio::buffer(buf);
            auto [ec, n] = co_await s.async_read_some(into, asio::as_tuple(asio::use_awaitable));
            if (ec || n == 0) co_return;
            if (buf.empty()) buf.resize(256 * 1024);
            got += n;
            std::lock_guard<std::mutex> g(mu_);
            total_ += n;
            if (!noted && per_conn_ > 0 && got >= per_conn_) {
                noted = true;
                done_at_.push_back(Clock::now());
                if (done_at_.size() >= want_) all_done_.notify_all();
            }
        }
    }
    tcp::acceptor acceptor_;
    std::mutex mu_;
    std::condition_variable all_done_;
    std::size_t per_conn_ = 0, want_ = 0, total_ = 0;
    std::vector<Clock::time_point> done_at_;
};

// The app and the target of the upload benchmarks, each on a thread of its own outside
// the runtime, as the other processes they stand for would be: the loops then carry the
// client's work only, and neither the app's writes nor the target's reads slow it.
class Outside {
public:
    Outside() {
        for (auto& c : contexts_)
            threads_.emplace_back([&c] {
                auto keep = asio::make_work_guard(c);
                c.run();
            });
    }
    ~Outside() {
        for (auto& c : contexts_) c.stop();
        for (auto& t : threads_) t.join();
    }
    Executor app() { return contexts_[0].get_executor(); }
    Executor target() { return contexts_[1].get_executor(); }

private:
    std::array<asio::io_context, 2> contexts_;
    std::vector<std::thread> threads_;
};

Outside& outside() {
    static Outside o;
    return o;
}

// A local client connection relayed over a new flow; the app's end is returned. As the
// proxies place it, the relay runs on its tunnel's loop.
asio::awaitable<tcp::socket> relayed_client(std::shared_ptr<MuxTunnel> t, std::string target) {
    const Executor home = t->executor();
    tcp::acceptor local(home, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket app(outside().app());
    co_await app.async_connect(local.local_endpoint(), asio::use_awaitable);
    auto accepted = co_await local.async_accept(asio::use_awaitable);
    spawn(home, [](tcp::socket s, std::shared_ptr<MuxTunnel> t, std::string target) -> asio::awaitable<void> {
        (void)co_await relay_mux_flow(std::move(s), "bench", std::move(target), std::move(t));
    }(std::move(accepted), std::move(t), std::move(target)), "relay");
    co_return app;
}

// A tunnel on the next loop after the control loop, as a pool places its tunnels.
std::shared_ptr<MuxTunnel> placed_tunnel(Runtime& rt) {
    (void)server();  // started from here, not from a loop
    return rt.block_on(run_on(rt.next_loop(), connect_tunnel())).value();
}

asio::awaitable<void> write_n(tcp::socket& s, std::size_t n) {
    static const std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
    while (n > 0) {
        const std::size_t k = std::min(n, chunk.size());
        co_await asio::async_write(s, asio::buffer(chunk.data(), k), asio::use_awaitable);
        n -= k;
    }
}

// The bytes one full 8190-byte chunk takes on the wire: frame, padding, ratchet message.
std::size_t wire_message_size() {
    std::array<std::uint8_t, 32> secret{};
    core::RatchetState r(secret, true);
    auto frame = core::MuxFrame(1, std::vector<std::uint8_t>(kFlowReadChunk, 0)).encode().value();
    auto padded = core::pad(frame).value();
    return r.encrypt(padded, core::kPayloadData).value().to_bytes().value().size();
}

void BM_Upload_BareWebSocket(benchmark::State& state) {
    auto& rt = runtime();
    auto& s = server();
    auto conn = rt.block_on([](std::uint16_t port) -> asio::awaitable<WebSocketConnection> {
        auto ws = co_await connect_websocket("127.0.0.1", port, "/bench/raw", TlsFingerprint::Chrome, std::nullopt,
                                             tls::ResumptionStore::create(), std::nullopt);
        co_return WebSocketConnection::spawn(std::move(*ws));
    }(s.port));
    const std::size_t msg = wire_message_size();
    const std::size_t count = kUploadBytes / kFlowReadChunk;
    for (auto _ : state) {
        const auto start = Clock::now();
        rt.block_on([](WebSocketConnection& c, std::size_t msg, std::size_t count) -> asio::awaitable<void> {
            for (std::size_t i = 0; i < count; ++i) {
                WebSocketMessage m = WebSocketMessage::binary(std::vector<std::uint8_t>(msg, 0x5a));
                (void)co_await WebSocketConnection::send(c.outgoing, std::move(m));
            }
            WebSocketMessage done = WebSocketMessage::text("done");
            (void)co_await WebSocketConnection::send(c.outgoing, std::move(done));
            while (auto in = co_await c.incoming.receive())
                if (in->kind == WebSocketMessage::Kind::Text) break;
        }(conn, msg, count));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * kFlowReadChunk));
    rt.block_on(WebSocketConnection::shutdown(std::move(conn.task_part)));
}

// k flows of equal shares on `tunnels` tunnels (round robin, as a pool's least-loaded
// choice spreads them); reports the slowest flow's rate over the mean.
void upload_flows(benchmark::State& state, int flows, int tunnels) {
    auto& rt = runtime();
    Sink sink(outside().target());
    std::vector<std::shared_ptr<MuxTunnel>> ts;
    for (int i = 0; i < tunnels; ++i) ts.push_back(placed_tunnel(rt));
    const std::size_t share = kUploadBytes / static_cast<std::size_t>(flows);
    double worst_ratio = 1e9;
    for (auto _ : state) {
        std::vector<tcp::socket> apps;
        for (int i = 0; i < flows; ++i) apps.push_back(rt.block_on(relayed_client(ts[i % tunnels], sink.target())));
        sink.expect(share, static_cast<std::size_t>(flows));
        const auto start = Clock::now();
        for (auto& a : apps)
            spawn(outside().app(), [](tcp::socket& s, std::size_t n) -> asio::awaitable<void> { co_await write_n(s, n); }(a, share),
                  "writer");
        auto done = sink.wait_all();
        const double total = std::chrono::duration<double>(*std::max_element(done.begin(), done.end()) - start).count();
        state.SetIterationTime(total);
        double sum = 0, slowest = 1e300;
        for (auto t : done) {
            const double rate = static_cast<double>(share) / std::chrono::duration<double>(t - start).count();
            sum += rate;
            slowest = std::min(slowest, rate);
        }
        worst_ratio = std::min(worst_ratio, slowest / (sum / static_cast<double>(done.size())));
        for (auto& a : apps) a.close();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * share * static_cast<std::size_t>(flows)));
    if (flows > 1) state.counters["slowest_over_mean"] = worst_ratio;
    for (auto& t : ts) t->shutdown();
}

void BM_Upload_MuxOneFlow(benchmark::State& state) { upload_flows(state, 1, 1); }
void BM_Upload_MuxFlows_OneTunnel(benchmark::State& state) { upload_flows(state, static_cast<int>(state.range(0)), 1); }
void BM_Upload_MuxFlows_Pool4(benchmark::State& state) { upload_flows(state, static_cast<int>(state.range(0)), 4); }

void BM_OpenFlow_WarmPool(benchmark::State& state) {
    auto& rt = runtime();
    Sink sink(rt.executor());
    PoolClock clock = PoolClock::real();
    auto pool = TunnelPool::create(rt.executor(), "bench", 1, 1, 1000000, PoolPolicy::defaults(),
                                   [] { return connect_tunnel(); }, clock);
    (void)rt.block_on(pool->acquire()).value();
    const auto target = sink.target();
    const auto colon = target.rfind(':');
    const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
    std::vector<double> us;
    for (auto _ : state) {
        const auto start = Clock::now();
        rt.block_on([](std::shared_ptr<TunnelPool> pool, std::uint16_t port) -> asio::awaitable<void> {
            auto t = (co_await pool->acquire()).value();
            auto created = std::make_shared<Notify>();
            MuxTunnel::AckSender on_created = [created](Status) { created->notify_one(); };
            auto flow = co_await MuxTunnel::open_flow(t, "127.0.0.1", port, std::move(on_created));
            // Waited for, not polled: a polling task would hold an I/O thread and the
            // scheduler's lock, slowing the very path it measures.
            co_await created->notified();
        }(pool, port));
        const double d = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        state.SetIterationTime(d / 1e6);
        us.push_back(d);
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

std::size_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void BM_IdleFlowMemory(benchmark::State& state) {
    auto& rt = runtime();
    Sink sink(rt.executor());
    const auto target = sink.target();
    const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)));
    constexpr int kFlows = 1000;
    double per_flow = 0;
    for (auto _ : state) {
        auto t = rt.block_on(connect_tunnel()).value();
        const std::size_t before = resident_bytes();
        auto flows = rt.block_on([](std::shared_ptr<MuxTunnel> t, std::uint16_t port) -> asio::awaitable<std::vector<MuxFlow>> {
            std::vector<MuxFlow> out;
            auto created = std::make_shared<std::atomic<int>>(0);
            for (int i = 0; i < kFlows; ++i) {
                MuxTunnel::AckSender on_created = [created](Status) { ++*created; };
                out.push_back((co_await MuxTunnel::open_flow(t, "127.0.0.1", port, std::move(on_created))).value());
            }
            while (created->load() < kFlows) co_await sleep_for(std::chrono::milliseconds(1));
            co_return out;
        }(t, port));
        const std::size_t after = resident_bytes();
        per_flow = (static_cast<double>(after) - static_cast<double>(before)) / kFlows / 1024.0;
        flows.clear();
        t->shutdown();
    }
    state.counters["KiB_per_flow"] = per_flow;
}

BENCHMARK(BM_Upload_BareWebSocket)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Upload_MuxOneFlow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Upload_MuxFlows_OneTunnel)->Arg(4)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Upload_MuxFlows_Pool4)->Arg(4)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenFlow_WarmPool)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_IdleFlowMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
