// Target texts, the legacy target message, and the shared multiplexed-tunnel slot: one
// creation for every connection waiting meanwhile, its failure handed to all of them at
// once, creations spaced by the reconnect back-off, three attempts then the error, a dead
// tunnel replaced, a stalled creation given up, and a client that goes away while it
// waits. Against a stalled test server, every mode ends its waiting connections together.
#include "client/proxy/connectors.hpp"

#include "client/proxy/http_proxy.hpp"
#include "split_tunnel/router.hpp"
#include "support/manual_clock.hpp"
#include "support/mux_test_support.hpp"
#include "support/proxy_fakes.hpp"
#include "support/proxy_test_support.hpp"

#include <gtest/gtest.h>

#include "support/connect_target.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>

namespace nolt::client {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

struct TargetCase {
    std::string text;
    std::string host;        // or the error
    std::uint16_t port;
    bool ok;
};

TEST(ParseTarget, Table) {
    const TargetCase cases[] = {
        {"example.com:443", "example.com", 443, true},
        {"a:b:80", "Invalid port", 0, false},
        {"noport", "Invalid target format", 0, false},
        {"h:", "Invalid port", 0, false},
        {"h:65535", "h", 65535, true},
        {"h:65536", "Invalid port", 0, false},
        {"h:+80", "h", 80, true},
        {"h:+", "Invalid port", 0, false},
        {"h:-1", "Invalid port", 0, false},
        {"h:0", "h", 0, true},
        {"h:000000443", "h", 443, true},
        {"h:99999999999999999999", "Invalid port", 0, false},
        {"[::1]:443", "Invalid port", 0, false},
        {":80", "", 80, true},
    };
    for (const auto& c : cases) {
        auto r = parse_target(c.text);
        ASSERT_EQ(r.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r->host, c.host) << c.text;
            EXPECT_EQ(r->port, c.port) << c.text;
        } else {
            EXPECT_EQ(r.error().message(), c.host) << c.text;
        }
    }
}

TEST(EncodeTargetAddress, BytesAndErrors) {
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(*encode_target_address("ab.c:443"), (Bytes{4, 'a', 'b', '.', 'c', 0x01, 0xBB}));
    EXPECT_EQ(*encode_target_address(":80"), (Bytes{0, 0, 80}));
    EXPECT_EQ(*encode_target_address("h:00065535"), (Bytes{1, 'h', 0xFF, 0xFF}));
    const std::string host255(255, 'x');
    auto max = encode_target_address(host255 + ":1");
    ASSERT_TRUE(max.ok());
    EXPECT_EQ(max->size(), 258u);
    EXPECT_EQ(max->front(), 255);
    EXPECT_EQ(encode_target_address(host255 + "x:1").error().message(), "Hostname too long");
    EXPECT_EQ(encode_target_address("nocolon").error().message(), "Invalid target address format, expected host:port");
    EXPECT_EQ(encode_target_address("h:7x").error().message(), "Invalid port number: 7x");
    EXPECT_EQ(encode_target_address("h:70000").error().message(), "Invalid port number: 70000");
}

// A tunnel record with no connection under it: alive until shut down.
std::shared_ptr<MuxTunnel> idle_tunnel(Executor ex) {
    std::array<std::uint8_t, 32> secret{};
    return MuxTunnel::create(ex, OutgoingSender(std::make_shared<OutgoingSender::State>(ex)),
                             core::RatchetState(secret, true), WebSocketTasks{});
}

// Whether a creation of the slot's tunnel is under way.
bool creating(const ProxyContext& ctx) {
    std::lock_guard g(ctx.mux_tunnel->mu);
    return ctx.mux_tunnel->creating != nullptr;
}

struct SlotFixture : ::testing::Test {
    Runtime rt{2, 1};
    ProxyContext ctx;
    std::atomic<int> connects{0};
    std::vector<std::string> paths;

    SlotFixture() {
        ctx.server = nolt::testing::connect_target("vpn.example", 443, "/api/ws//", nullptr, {});
        ctx.mux_tunnel = std::make_shared<MuxSlot>();
    }
    MuxSlotOps ops(std::function<awaitable<Result<std::shared_ptr<MuxTunnel>>>(int attempt)> make) {
        MuxSlotOps o;
        o.retry_pause = 1ms;
        o.settle = 1ms;
        o.connect = [this, make](const ProxyContext&, std::string path) {
            paths.push_back(std::move(path));
            return make(++connects);
        };
        return o;
    }
};

TEST_F(SlotFixture, ConcurrentConnectionsShareOneCreation) {
    auto ex = rt.executor();
    Notify release;
    auto o = ops([&](int) -> awaitable<Result<std::shared_ptr<MuxTunnel>>> {
        co_await release.notified();  // the creation waits while the others join it
        co_return idle_tunnel(ex);
    });
    std::vector<std::shared_ptr<MuxTunnel>> got(3);
    std::atomic<int> done{0};
    for (auto& g : got) {
        spawn(ex, [](const ProxyContext& c, MuxSlotOps o, std::shared_ptr<MuxTunnel>& out, std::atomic<int>& d) -> awaitable<void> {
            auto r = co_await acquire_mux_tunnel(c, std::move(o));
            if (r) out = *r;
            ++d;
        }(ctx, o, g, done));
    }
    ASSERT_TRUE(testing::wait_for([&] { return creating(ctx) && connects == 1; }));
    release.notify_one();
    ASSERT_TRUE(testing::wait_for([&] { return done == 3; }));
    EXPECT_EQ(connects, 1);
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[1], got[2]);
    EXPECT_EQ(ctx.mux_tunnel->tunnel, got[0]);
    EXPECT_EQ(paths, std::vector<std::string>{"/api/ws/mux"});
}

TEST_F(SlotFixture, ThreeFailedAttemptsThenTheLastError) {
    auto o = ops([](int attempt) -> awaitable<Result<std::shared_ptr<MuxTunnel>>> {
        co_return fail(make_error("refused {}", attempt));
    });
    ctx.mux_path = "/custom";
    auto r = rt.block_on(acquire_mux_tunnel(ctx, o));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"Failed to create multiplexed tunnel (mux_path='/custom')", "refused 3"}));
    EXPECT_EQ(connects, 3);
    EXPECT_FALSE(ctx.mux_tunnel->tunnel);
    EXPECT_FALSE(creating(ctx));
}

TEST_F(SlotFixture, TunnelDeadOnArrivalCountsAsFailedAttempt) {
    auto ex = rt.executor();
    auto o = ops([&](int attempt) -> awaitable<Result<std::shared_ptr<MuxTunnel>>> {
        auto t = idle_tunnel(ex);
        if (attempt < 3) t->shutdown();
        co_return t;
    });
    auto r = rt.block_on(acquire_mux_tunnel(ctx, o));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(connects, 3);
    EXPECT_TRUE((*r)->is_alive());

    auto all_dead = ops([&](int) -> awaitable<Result<std::shared_ptr<MuxTunnel>>> {
        auto t = idle_tunnel(ex);
        t->shutdown();
        co_return t;
    });
    ctx.mux_tunnel = std::make_shared<MuxSlot>();
    auto failed = rt.block_on(acquire_mux_tunnel(ctx, all_dead));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().causes(), std::vector<std::string>{"Tunnel died immediately after creation"});
}

TEST_F(SlotFixture, DeadTunnelInSlotIsReplacedLiveOneReused) {
    auto ex = rt.executor();
    auto o = ops([&](int) -> awaitable<Result<std::shared_ptr<MuxTunnel>>> { co_return idle_tunnel(ex); });
    auto first = rt.block_on(acquire_mux_tunnel(ctx, o));
    auto again = rt.block_on(acquire_mux_tunnel(ctx, o));
    ASSERT_TRUE(first.ok() && again.ok());
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(connects, 1);
    (*first)->shutdown();
    auto replaced = rt.block_on(acquire_mux_tunnel(ctx, o));
    ASSERT_TRUE(replaced.ok());
    EXPECT_NE(*replaced, *first);
    EXPECT_EQ(connects, 2);
}

TEST_F(SlotFixture, StalledCreationIsGivenUpAndFreesTheSlot) {
    auto o = ops([](int) -> awaitable<Result<std::shared_ptr<MuxTunnel>>> {
        Notify never;
        co_await never.notified();
        co_return fail(Error("unreachable"));
    });
    o.attempt_limit = 20ms;
    auto r = rt.block_on(acquire_mux_tunnel(ctx, o));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{"Tunnel creation timed out after 20ms"});
    EXPECT_EQ(connects, 3);
    EXPECT_FALSE(creating(ctx));
}

// The slot on a clock the test moves, on one loop the test runs: which connection is
// waiting, and for how long, never depends on how fast anything runs.
struct SharedCreation : ::testing::Test {
    using Made = Result<std::shared_ptr<MuxTunnel>>;
    nolt::testing::ManualClock clock;
    ProxyContext ctx;
    int attempts = 3;
    int connects = 0;
    // By connect number; nullopt: a stalled server, the attempt runs into its time limit.
    std::function<std::optional<Made>(int)> outcome = [](int) { return std::nullopt; };
    // What the tasks report to; they outlive the test's body.
    std::deque<std::optional<Made>> acquired;
    std::deque<std::optional<Status>> ended;
    // Last, so its loop ends (and with it every task above) before anything they use goes.
    nolt::testing::MemTunnel mem;

    SharedCreation() {
        ctx.server = nolt::testing::connect_target("vpn.example", 443, "/api/ws", nullptr, {});
        ctx.mux_tunnel = std::make_shared<MuxSlot>();
    }
    // The tunnels held here go while their loop is still there.
    ~SharedCreation() override {
        acquired.clear();
        ended.clear();
        ctx.mux_tunnel.reset();
    }
    MuxSlotOps ops() {
        MuxSlotOps o;
        o.attempts = attempts;
        o.clock = clock.pool();
        o.connect = [this](const ProxyContext&, std::string) -> awaitable<Made> {
            auto made = outcome(++connects);
            if (made) co_return std::move(*made);
            co_await clock.pool().sleep(std::chrono::hours(24));
            co_return fail(Error("the stall ended"));
        };
        return o;
    }
    void settle() {
        for (int i = 0; i < 50; ++i) {
            mem.io.restart();
            mem.io.poll();
        }
    }
    // Each step on its own: a sleep counts from when it began.
    void advance(std::initializer_list<std::chrono::milliseconds> steps) {
        for (auto d : steps) {
            clock.advance(d);
            settle();
        }
    }
    std::optional<Made>& acquire() {
        auto& out = acquired.emplace_back();
        asio::co_spawn(mem.io, [](ProxyContext c, MuxSlotOps o, std::optional<Made>& r) -> awaitable<void> {
            r.emplace(co_await acquire_mux_tunnel(c, std::move(o)));
        }(ctx, ops(), out), asio::detached);
        return out;
    }
    // A client connected to the proxy: its end, and the proxy's with the peer address.
    std::tuple<tcp::socket, tcp::socket, tcp::endpoint> client() {
        tcp::acceptor acc(mem.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket c(mem.io);
        c.connect(acc.local_endpoint());
        tcp::endpoint peer;
        tcp::socket proxy = acc.accept(peer);
        return {std::move(c), std::move(proxy), peer};
    }
    std::optional<Status>& connect(tcp::socket proxy, tcp::endpoint peer) {
        auto& out = ended.emplace_back();
        asio::co_spawn(mem.io, [](tcp::socket s, tcp::endpoint p, ProxyContext c, MuxSlotOps o,
                                  std::optional<Status>& r) -> awaitable<void> {
            r.emplace(co_await connect_multiplexed(std::move(s), p, "10.0.0.1:443", c, std::move(o)));
        }(std::move(proxy), peer, ctx, ops(), out), asio::detached);
        return out;
    }
};

// Eight connections against a server that accepts and then stalls: one creation (three
// attempts of 15 s, pauses of 0.5 s and 1 s) ends all eight at once with its error. The
// next connection starts a creation of its own once the back-off has passed, and a
// success ends the back-off.
TEST_F(SharedCreation, OneFailedCreationEndsEveryWaiterAndTheNextStartsAnother) {
    std::vector<std::optional<Made>*> got;
    for (int i = 0; i < 8; ++i) got.push_back(&acquire());
    settle();
    EXPECT_EQ(connects, 1);
    advance({15s, 500ms});
    EXPECT_EQ(connects, 2);
    advance({15s, 1s});
    EXPECT_EQ(connects, 3);
    advance({15s - 1ms});
    for (auto* g : got) EXPECT_FALSE(g->has_value());
    advance({1ms});
    for (auto* g : got) {
        ASSERT_TRUE(g->has_value());
        ASSERT_FALSE((*g)->ok());
        EXPECT_EQ((*g)->error().chain(), (std::vector<std::string>{"Failed to create multiplexed tunnel (mux_path='/api/ws/mux')",
                                                                "Tunnel creation timed out after 15s"}));
    }
    EXPECT_EQ(connects, 3);
    EXPECT_FALSE(creating(ctx));

    outcome = [&](int) -> std::optional<Made> { return Made(mem.tunnel); };
    auto& ninth = acquire();
    advance({499ms});
    EXPECT_EQ(connects, 3) << "a new creation did not wait out the back-off";
    advance({1ms});
    EXPECT_EQ(connects, 4);
    advance({200ms});  // the liveness check
    ASSERT_TRUE(ninth.has_value() && ninth->ok());
    EXPECT_EQ(ninth->value(), mem.tunnel);

    // After a success, the tunnel's death is answered at once.
    mem.tunnel->shutdown();
    outcome = [&](int) -> std::optional<Made> { return Made(idle_tunnel(mem.io.get_executor())); };
    auto& tenth = acquire();
    settle();
    EXPECT_EQ(connects, 5);
    advance({200ms});
    ASSERT_TRUE(tenth.has_value() && tenth->ok());
}

// Each creation failed in a row doubles the wait before the next one starts.
TEST_F(SharedCreation, CreationsInARowAreSpacedByTheGrowingBackoff) {
    attempts = 1;
    outcome = [](int n) -> std::optional<Made> { return Made(fail(make_error("refused {}", n))); };
    const std::chrono::milliseconds waits[] = {0ms, 500ms, 1000ms, 2000ms};
    for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        const auto wait = waits[n - 1];
        auto& got = acquire();
        settle();
        if (wait > 0ms) {
            EXPECT_EQ(connects, n - 1);
            advance({wait - 1ms});
            EXPECT_EQ(connects, n - 1);
            advance({1ms});
        }
        EXPECT_EQ(connects, n);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->error().causes(), std::vector<std::string>{fmt::format("refused {}", n)});
    }
}

// A connection whose client closes while it waits ends at once, quietly, and the creation
// goes on for the others. Bytes a client sends meanwhile are kept and reach its flow
// first, behind those that came with its request.
TEST_F(SharedCreation, AClientThatGoesAwayStopsWaitingAndEarlyBytesAreKept) {
    auto [leaving, leaving_proxy, leaving_peer] = client();
    auto& gone = connect(std::move(leaving_proxy), leaving_peer);
    ctx.early_data = "head:";
    auto [staying, staying_proxy, staying_peer] = client();
    auto& relayed = connect(std::move(staying_proxy), staying_peer);
    settle();
    asio::write(staying, asio::buffer(std::string("hello")));
    asio::write(leaving, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    leaving.close();
    ASSERT_TRUE(nolt::testing::run_until(mem.io, [&] { return gone.has_value(); }));
    EXPECT_TRUE(gone->ok());
    EXPECT_FALSE(relayed.has_value());
    EXPECT_TRUE(creating(ctx)) << "the creation must go on for the connection still waiting";
    EXPECT_EQ(connects, 1);

    outcome = [&](int) -> std::optional<Made> { return Made(mem.tunnel); };
    advance({15s, 500ms, 200ms});  // the first attempt times out; the second succeeds and settles
    asio::write(staying, asio::buffer(std::string(" again")));
    std::string data;
    ASSERT_TRUE(nolt::testing::run_until(mem.io, [&] {
        for (auto& sent : mem.drain())
            if (sent.frame.flow_id != 0) {
                const auto part = sent.frame.payload.to_vector();
                data.append(part.begin(), part.end());
            }
        return data.size() >= 16;
    }));
    EXPECT_EQ(data, "head:hello again");
    staying.close();
    ASSERT_TRUE(nolt::testing::run_until(mem.io, [&] { return relayed.has_value(); }));
    EXPECT_TRUE(relayed->ok());
}

// A plain HTTP request waits for the slot's tunnel as a CONNECT does: its client's end of
// stream ends the wait at once, and nothing is written to it.
TEST_F(SharedCreation, APlainRequestWhoseClientGoesAwayStopsWaiting) {
    ctx.split_tunnel = nolt::testing::fake_engine(false);
    HttpProxyOptions options;
    options.mux = ops();
    options.mux.attempt_limit = std::chrono::hours(1);
    auto [c, proxy, peer] = client();
    auto& done = ended.emplace_back();
    asio::co_spawn(mem.io, [](tcp::socket s, tcp::endpoint p, ProxyContext x, HttpProxyOptions o,
                              std::optional<Status>& r) -> awaitable<void> {
        r.emplace(co_await handle_http_connection(std::move(s), p, x, std::nullopt, o));
    }(std::move(proxy), peer, ctx, options, done), asio::detached);
    asio::write(c, asio::buffer(std::string("GET http://far.test/ HTTP/1.1\r\nHost: far.test\r\n\r\n")));
    ASSERT_TRUE(nolt::testing::run_until(mem.io, [&] { return connects == 1; }));
    settle();
    EXPECT_FALSE(done.has_value());
    c.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(nolt::testing::run_until(mem.io, [&] { return done.has_value(); }));
    EXPECT_TRUE(done->ok());
    std::string reply;
    ErrorCode ec;
    std::array<char, 256> buf;
    while (!ec) reply.append(buf.data(), c.read_some(asio::buffer(buf), ec));
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(creating(ctx));
}

// Against a server that accepts and then stalls, eight connections at once end together
// within one set-up's time in every mode, not one after another. The limits are the
// production ones on a clock that runs fifty times fast (legacy: its limit shortened alike).
TEST(StalledServer, EveryModeEndsItsWaitingConnectionsTogether) {
    nolt::testing::StreamTestServer server({"--fault", "stall"});
    asio::io_context io;
    ClientConfig config;
    config.server_address = fmt::format("wss://127.0.0.1:{}/api/v1/relay", server.port());
    config.prekey_bundle = server.TestServer::bundle();
    auto pool = nolt::testing::run_co(io, ServerPool::from_config(config, nolt::testing::StreamTestServer::identity()));
    ASSERT_TRUE(pool.ok()) << pool.error().one_line();
    PoolClock fast;
    fast.now = [] { return std::chrono::steady_clock::now(); };
    fast.sleep = [](std::chrono::steady_clock::duration d) { return sleep_for(d / 50); };
    Socks5Config socks5;
    socks5.pool_size = 1;
    ProxyContext ctx;
    ctx.server = (*pool)->default_entry(ServerPool::kDefaultName);
    ctx.server_pool = *pool;
    ctx.routing_table =
        std::make_shared<const split_tunnel::RoutingTable>(split_tunnel::RoutingTable::build({"default"}, {}).value());
    ctx.mux_tunnel = std::make_shared<MuxSlot>();
    ctx.tunnel_pools =
        std::make_shared<const TunnelPools>(TunnelPools::from_config(**pool, socks5, io.get_executor(), fast));
    MuxSlotOps mux;
    mux.clock = fast;

    using Connector = std::function<awaitable<Status>(tcp::socket, tcp::endpoint)>;
    struct Mode {
        const char* name;
        std::chrono::milliseconds one_setup;
        Connector connect;
        std::string error;
    };
    const Mode modes[] = {
        {"legacy", 300ms,
         [&](tcp::socket s, tcp::endpoint p) { return connect_legacy(std::move(s), p, "10.0.0.1:443", ctx, 300ms); },
         "Failed to connect StreamRelay to server 'default'"},
        {"multiplex", 930ms,  // three attempts of 15 s and pauses of 1.5 s, fifty times fast
         [&](tcp::socket s, tcp::endpoint p) { return connect_multiplexed(std::move(s), p, "10.0.0.1:443", ctx, mux); },
         "Failed to create multiplexed tunnel (mux_path='/api/v1/relay/mux')"},
        {"pooled", 300ms,
         [&](tcp::socket s, tcp::endpoint p) { return connect_pooled(std::move(s), p, "10.0.0.1:443", ctx); },
         "Failed to pick pooled tunnel via exit 'default'"},
    };
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        std::vector<tcp::socket> clients;  // kept open and silent: they wait
        std::vector<std::optional<Status>> done(8);
        const auto start = std::chrono::steady_clock::now();
        for (auto& d : done) {
            clients.emplace_back(io).connect(acc.local_endpoint());
            tcp::endpoint peer;
            tcp::socket proxy = acc.accept(peer);
            asio::co_spawn(io, [](Connector connect, tcp::socket s, tcp::endpoint p,
                                  std::optional<Status>& r) -> awaitable<void> {
                r.emplace(co_await connect(std::move(s), p));
            }(mode.connect, std::move(proxy), peer, d), asio::detached);
        }
        ASSERT_TRUE(nolt::testing::run_until(io, [&] {
            return std::all_of(done.begin(), done.end(), [](const auto& d) { return d.has_value(); });
        }));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, 3 * mode.one_setup) << "the connections ended one set-up after another";
        for (const auto& d : done) {
            ASSERT_FALSE(d->ok());
            EXPECT_EQ(d->error().message(), mode.error);
        }
    }
}

}  // namespace
}  // namespace nolt::client
