// Target texts, the legacy target message, and the shared multiplexed-tunnel slot: one
// creation for many waiting connections, three attempts then the error, a dead tunnel
// replaced, and a stalled creation given up instead of holding the slot.
#include "client/proxy/connectors.hpp"

#include "support/proxy_test_support.hpp"

#include <gtest/gtest.h>

#include "support/connect_target.hpp"

#include <atomic>

namespace nolt::client {
namespace {

using namespace std::chrono_literals;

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
        co_await release.notified();  // the first creation waits while the others queue on the lock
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
    ASSERT_TRUE(testing::wait_for([&] { return ctx.mux_tunnel->lock.is_locked() && connects == 1; }));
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
    EXPECT_FALSE(ctx.mux_tunnel->lock.is_locked());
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
    EXPECT_FALSE(ctx.mux_tunnel->lock.is_locked());
}

}  // namespace
}  // namespace nolt::client
