// The TUN data path over an in-memory device and a hand-driven clock: how packets are
// gathered into messages (checked on the decrypted wire bytes), the keepalive schedule,
// how each side stops, and the address and MTU checks.
#include "client/tun/tun_device.hpp"

#include "client/metrics/counters.hpp"
#include "core/protocol/multiplex.hpp"
#include "core/protocol/padding.hpp"
#include "support/memory_tun.hpp"

#include <gtest/gtest.h>

#include "support/mux_test_support.hpp"
#include "client/transport/websocket_test_support.hpp"

namespace nolt::client {
namespace {

using namespace std::chrono_literals;
using nolt::testing::LogCapture;
using nolt::testing::MemoryPacketDevice;
using nolt::testing::PeerRatchet;
using Clock = std::chrono::steady_clock;

awaitable<void> sleep_on(Watch<Clock::time_point> now, Clock::time_point deadline) {
    const auto reached = [deadline](Clock::time_point t) { return t >= deadline; };
    (void)co_await now.wait_until(reached);
}

// Time moves only when the test says so.
struct ManualClock {
    Watch<Clock::time_point> now{Clock::time_point{} + 1h};
    std::uint64_t unix_ms = 0x0102030405060708;
    UplinkClock clock() {
        UplinkClock c;
        c.now = [w = now] { return w.current(); };
        c.sleep_until = [w = now](Clock::time_point d) { return sleep_on(w, d); };
        c.unix_millis = [this] { return unix_ms; };
        return c;
    }
    void advance(Clock::duration d) { now.set(now.current() + d); }
};

std::vector<std::uint8_t> packet(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

// One uplink message as the server reads it.
struct Message {
    std::size_t padded_size = 0;
    std::uint8_t type = 0;
    std::vector<core::MuxFrame> frames;
    std::size_t plain_size = 0;
};

struct DataPath {
    asio::io_context io;
    std::shared_ptr<MemoryPacketDevice> dev = std::make_shared<MemoryPacketDevice>();
    std::shared_ptr<OutgoingSender::State> out = std::make_shared<OutgoingSender::State>(io.get_executor());
    std::array<std::uint8_t, 32> secret = [] {
        std::array<std::uint8_t, 32> s{};
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(5 * i + 2);
        return s;
    }();
    std::shared_ptr<SharedRatchet> ratchet =
        std::make_shared<SharedRatchet>(io.get_executor(), core::RatchetState(secret, true));
    PeerRatchet peer{secret};
    ManualClock clock;
    Watch<bool> stop{false};
    std::optional<Result<void>> result;
    std::optional<TunDevice> device;
    LogCapture logs;

    // Whatever is still running ends before the queues and the context go.
    ~DataPath() {
        stop.set(true);
        settle();
    }

    TunConfig config(std::uint16_t mtu) {
        TunConfig c;
        c.mtu = mtu;
        return c;
    }
    void start_uplink(std::uint16_t mtu = 1420) {
        device.emplace(config(mtu), dev, clock.clock());
        launch(device->run_uplink(dev, OutgoingSender(out), ratchet, stop.subscribe()));
    }
    void launch(awaitable<Result<void>> a) {
        asio::co_spawn(io, std::move(a), [this](std::exception_ptr e, Result<void> r) {
            if (e) std::rethrow_exception(e);
            result.emplace(std::move(r));
        });
        settle();
    }
    // Runs until nothing is left to do without the clock or the test moving.
    void settle() {
        for (int i = 0; i < 100000; ++i) {
            io.restart();
            if (io.poll() == 0) return;
        }
        ADD_FAILURE() << "the data path never went idle";
    }
    void advance(Clock::duration d) {
        clock.advance(d);
        settle();
    }
    std::vector<Message> sent() {
        std::vector<Message> msgs;
        while (auto m = out->q.try_receive()) {
            EXPECT_TRUE(m->is_binary());
            auto opened = peer.open(m->data);
            EXPECT_TRUE(opened.has_value());
            if (!opened) continue;
            auto [padded, type] = std::move(*opened);
            Message msg;
            msg.padded_size = padded.size();
            msg.type = type;
            auto plain = core::unpad(padded);
            EXPECT_TRUE(plain.ok());
            if (!plain) continue;
            msg.plain_size = plain->size();
            auto frames = core::decode_frames(*plain);
            EXPECT_EQ(frames.consumed, plain->size());
            msg.frames = std::move(frames.frames);
            msgs.push_back(std::move(msg));
        }
        return msgs;
    }
    // Packets per message.
    std::vector<std::size_t> batch_sizes() {
        std::vector<std::size_t> sizes;
        for (auto& m : sent()) sizes.push_back(m.frames.size());
        return sizes;
    }
};

// ---------------------------------------------------------------------------------------
// Batching

TEST(TunUplink, BatchBoundaries) {
    struct Case {
        const char* name;
        std::uint16_t mtu;
        std::vector<std::size_t> packets;  // lengths, all waiting before the uplink starts
        std::vector<std::size_t> want;     // packets per message
    };
    const std::vector<Case> cases = {
        {"one packet goes alone", 1420, {60}, {1}},
        {"twenty small ones: 16 then 4", 1420, std::vector<std::size_t>(20, 40), {16, 4}},
        {"full-size packets: 10 a batch", 1420, std::vector<std::size_t>(25, 1420), {10, 10, 5}},
        {"an MTU that leaves no room for a second", 14300, {100, 100, 100}, {1, 1, 1}},
        {"full-size frames that fill the bound exactly: 7", 2042, std::vector<std::size_t>(8, 2042), {7, 1}},
    };
    for (const auto& c : cases) {
        DataPath p;
        std::uint8_t fill = 0;
        for (auto n : c.packets) p.dev->push(packet(n, ++fill));
        p.start_uplink(c.mtu);
        p.advance(kCollectWindow);  // lets the last, short batch go
        p.advance(kCollectWindow);
        auto msgs = p.sent();
        std::vector<std::size_t> sizes;
        std::size_t seen = 0;
        for (const auto& m : msgs) {
            sizes.push_back(m.frames.size());
            EXPECT_EQ(m.type, kUplinkPayloadType) << c.name;
            EXPECT_EQ(m.padded_size % 1024, 0u) << c.name;
            EXPECT_EQ(m.padded_size, (m.plain_size + 2 + 1023) / 1024 * 1024) << c.name;
            EXPECT_LE(m.plain_size, kBatchBound) << c.name;
            for (const auto& f : m.frames) {
                // Every packet arrives whole, on flow 1, in the order it was read.
                ASSERT_LT(seen, c.packets.size()) << c.name;
                EXPECT_EQ(f.flow_id, kDataFlowId) << c.name;
                EXPECT_EQ(f.payload.to_vector(), packet(c.packets[seen], static_cast<std::uint8_t>(seen + 1))) << c.name;
                ++seen;
            }
        }
        EXPECT_EQ(sizes, c.want) << c.name;
        EXPECT_EQ(seen, c.packets.size()) << c.name;
        EXPECT_FALSE(p.result) << c.name;
    }
}

TEST(TunUplink, FullSizeBatchFillsItsPaddingBucketExactly) {
    DataPath p;
    for (int i = 0; i < 10; ++i) p.dev->push(packet(1420, 9));
    p.start_uplink(1420);
    auto msgs = p.sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].plain_size, 14260u);
    EXPECT_EQ(msgs[0].padded_size, 14336u);
}

TEST(TunUplink, SinglePacketIsSentAtOnceWithoutBatchLine) {
    DataPath p;
    p.start_uplink();
    p.dev->push(packet(52, 1));
    p.settle();  // no time passes
    EXPECT_EQ(p.batch_sizes(), std::vector<std::size_t>{1});
    EXPECT_FALSE(p.logs.sink().has_prefix("trace|TUN uplink: sending batch"));
}

TEST(TunUplink, WindowOpensAtSecondPacketAndClosesAfterFiveMs) {
    DataPath p;
    p.dev->push(packet(40, 1));
    p.dev->push(packet(40, 2));
    p.start_uplink();
    p.advance(4ms);
    EXPECT_TRUE(p.batch_sizes().empty());  // still inside the window
    p.advance(2ms);
    EXPECT_EQ(p.batch_sizes(), std::vector<std::size_t>{2});
    EXPECT_TRUE(p.logs.sink().has("trace|TUN uplink: sending batch of 2 packets"));
    p.dev->push(packet(40, 3));  // 6 ms after the second: a batch of its own
    p.settle();
    EXPECT_EQ(p.batch_sizes(), std::vector<std::size_t>{1});
}

TEST(TunUplink, PacketArrivingInsideWindowJoinsTheBatch) {
    DataPath p;
    p.dev->push(packet(40, 1));
    p.dev->push(packet(40, 2));
    p.start_uplink();
    p.advance(3ms);
    p.dev->push(packet(40, 3));
    p.settle();
    EXPECT_TRUE(p.batch_sizes().empty());
    p.advance(2ms);
    EXPECT_EQ(p.batch_sizes(), std::vector<std::size_t>{3});
}

TEST(TunUplink, EmptyReadsAndReadErrors) {
    {  // an empty read in the main loop sends nothing
        DataPath p;
        p.dev->push({});
        p.start_uplink();
        EXPECT_TRUE(p.sent().empty());
        EXPECT_FALSE(p.result);
    }
    {  // an empty read while collecting ends the batch
        DataPath p;
        for (auto n : {30, 31}) p.dev->push(packet(n, 1));
        p.dev->push({});
        p.dev->push(packet(32, 1));
        p.start_uplink();
        EXPECT_EQ(p.batch_sizes(), (std::vector<std::size_t>{2, 1}));
    }
    {  // a read error while collecting: logged, and what was collected still goes
        DataPath p;
        for (auto n : {30, 31}) p.dev->push(packet(n, 1));
        p.dev->push_read_error("device hiccup");
        p.dev->push(packet(32, 1));
        p.start_uplink();
        EXPECT_EQ(p.batch_sizes(), (std::vector<std::size_t>{2, 1}));
        EXPECT_TRUE(p.logs.sink().has("error|Failed to read from TUN device: device hiccup"));
    }
    {  // a read error in the main loop: logged, then a 10 ms pause, then reading goes on
        DataPath p;
        p.dev->push_read_error("device hiccup");
        p.dev->push(packet(32, 1));
        p.start_uplink();
        EXPECT_TRUE(p.logs.sink().has("error|Failed to read from TUN device: device hiccup"));
        EXPECT_TRUE(p.sent().empty());
        p.advance(kReadErrorPause);
        EXPECT_EQ(p.batch_sizes(), std::vector<std::size_t>{1});
        EXPECT_FALSE(p.result);
    }
}

TEST(TunUplink, OversizedPacketEndsUplinkWithPaddingError) {
    DataPath p;
    p.dev->push(packet(16377, 1));
    p.start_uplink(16400);
    ASSERT_TRUE(p.result);
    ASSERT_FALSE(*p.result);
    EXPECT_EQ(p.result->error().message(), "Padding failed: data too large for padding: 16383 bytes exceeds max 16382");
}

// ---------------------------------------------------------------------------------------
// Keepalive

TEST(TunUplink, KeepaliveEvery15SecondsFromTheStart) {
    DataPath p;
    p.start_uplink();
    p.advance(kKeepalivePeriod - 1ms);
    EXPECT_TRUE(p.sent().empty());
    p.dev->push(packet(40, 1));  // traffic does not move the schedule
    p.advance(1ms);
    auto msgs = p.sent();
    ASSERT_EQ(msgs.size(), 2u);
    const auto& ping = msgs[1].frames.at(0).flow_id == core::kControlFlowId ? msgs[1] : msgs[0];
    EXPECT_EQ(ping.type, kUplinkPayloadType);
    EXPECT_EQ(ping.padded_size, 1024u);
    ASSERT_EQ(ping.frames.size(), 1u);
    EXPECT_EQ(ping.frames[0].flow_id, 0u);
    // Variant index 4 and the wall-clock milliseconds, both little-endian: 18 bytes framed.
    EXPECT_EQ(ping.frames[0].payload.to_vector(),
              (std::vector<std::uint8_t>{4, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(ping.plain_size, 18u);
    EXPECT_TRUE(p.logs.sink().has("trace|Keepalive sent"));

    // Overdue ticks are each delivered in turn.
    p.advance(3 * kKeepalivePeriod);
    EXPECT_EQ(p.sent().size(), 3u);
    EXPECT_FALSE(p.result);
}

TEST(TunUplink, KeepaliveThatCannotBeQueuedEndsUplink) {
    DataPath p;
    p.start_uplink();
    p.out->q.close();
    p.advance(kKeepalivePeriod);
    ASSERT_TRUE(p.result);
    ASSERT_FALSE(*p.result);
    EXPECT_EQ(p.result->error().message(), "Tunnel writer closed");
    EXPECT_TRUE(p.logs.sink().has("error|Keepalive failed, tunnel is dead: Failed to send through WebSocket: WebSocket sender closed"));
}

TEST(TunUplink, ClosedWriterEndsUplinkOnData) {
    DataPath p;
    p.start_uplink();
    p.out->q.close();
    p.dev->push(packet(40, 1));
    p.settle();
    ASSERT_TRUE(p.result);
    ASSERT_FALSE(*p.result);
    EXPECT_EQ(p.result->error().chain(),
              (std::vector<std::string>{"Failed to send through WebSocket", "WebSocket sender closed"}));
}

// ---------------------------------------------------------------------------------------
// Stop signal

TEST(TunUplink, StopsOnTrueOnly) {
    DataPath p;
    p.start_uplink();
    p.stop.set(false);
    p.settle();
    EXPECT_FALSE(p.result);
    p.stop.set(true);
    p.settle();
    ASSERT_TRUE(p.result);
    EXPECT_TRUE(*p.result);
    EXPECT_TRUE(p.logs.sink().has("info|TUN uplink received shutdown signal, stopping"));
}

TEST(TunUplink, ClosedStopWatchStops) {
    DataPath p;
    p.start_uplink();
    p.stop.close();
    p.settle();
    ASSERT_TRUE(p.result);
    EXPECT_TRUE(*p.result);
}

// ---------------------------------------------------------------------------------------
// Downlink

TEST(TunDownlink, WritesDataFramesAndDropsTheRest) {
    DataPath p;
    metrics::install_dashboard_stats(std::make_shared<metrics::DashboardStats>(0));
    const auto before = metrics::dashboard_stats()->bytes_down.load();
    auto frames = std::make_shared<FrameQueue>(p.io.get_executor(), FrameQueue::unbounded);
    // An IPv4 UDP packet 10.8.0.1:53 -> 10.8.0.2:5000.
    std::vector<std::uint8_t> udp = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 8, 0, 1, 10, 8, 0, 2,
                                     0,    53, 0x13, 0x88, 0, 8, 0, 0};
    std::vector<std::uint8_t> opaque = {0x70, 1, 2, 3};  // neither IPv4 nor IPv6
    EXPECT_TRUE(frames->try_send(core::MuxFrame(0, {9, 9})));
    EXPECT_TRUE(frames->try_send(core::MuxFrame(1, std::vector<std::uint8_t>(udp))));
    EXPECT_TRUE(frames->try_send(core::MuxFrame(7, {1})));
    EXPECT_TRUE(frames->try_send(core::MuxFrame(1, {})));
    EXPECT_TRUE(frames->try_send(core::MuxFrame(1, std::vector<std::uint8_t>(opaque))));
    p.dev->fail_writes(0);
    p.device.emplace(p.config(1420), p.dev, p.clock.clock());
    p.launch(p.device->run_downlink(p.dev, frames, p.stop.subscribe()));
    EXPECT_EQ(p.dev->written(), (std::vector<std::vector<std::uint8_t>>{udp, opaque}));
    EXPECT_EQ(metrics::dashboard_stats()->bytes_down.load() - before, udp.size() + opaque.size());
    auto& sink = p.logs.sink();
    EXPECT_TRUE(sink.has("trace|TUN downlink: discarded control frame (flow_id=0)"));
    EXPECT_TRUE(sink.has("trace|TUN downlink: discarded control frame (flow_id=7)"));
    EXPECT_TRUE(sink.has("trace|TUN RX: Udp 10.8.0.1 -> 10.8.0.2 (28 bytes)"));
    EXPECT_EQ(sink.count("trace|TUN RX: Received 4 bytes from tunnel"), 1);
    EXPECT_EQ(sink.count("trace|TUN RX: Received 0 bytes from tunnel"), 0);
    EXPECT_FALSE(p.result);

    // A failed write is logged and the next frame still goes out.
    p.dev->fail_writes(1);
    EXPECT_TRUE(frames->try_send(core::MuxFrame(1, {0x45, 1})));
    EXPECT_TRUE(frames->try_send(core::MuxFrame(1, {0x45, 2})));
    p.settle();
    EXPECT_TRUE(sink.has("error|Failed to write to TUN device: device is gone"));
    EXPECT_EQ(p.dev->written().back(), (std::vector<std::uint8_t>{0x45, 2}));

    // False does not stop it; the end of the channel does, after what was queued.
    p.stop.set(false);
    EXPECT_TRUE(frames->try_send(core::MuxFrame(1, {0x45, 3})));
    (void)nolt::testing::run_co(p.io, frames->finish());
    p.settle();
    EXPECT_EQ(p.dev->written().back(), (std::vector<std::uint8_t>{0x45, 3}));
    ASSERT_TRUE(p.result);
    ASSERT_FALSE(*p.result);
    EXPECT_EQ(p.result->error().message(), "Tunnel frame channel closed (receive loop ended)");
}

TEST(TunDownlink, StopsOnTrueAndClosesTheReceiver) {
    DataPath p;
    auto frames = std::make_shared<FrameQueue>(p.io.get_executor(), FrameQueue::unbounded);
    p.device.emplace(p.config(1420), p.dev, p.clock.clock());
    p.launch(p.device->run_downlink(p.dev, frames, p.stop.subscribe()));
    p.stop.set(true);
    p.settle();
    ASSERT_TRUE(p.result);
    EXPECT_TRUE(*p.result);
    EXPECT_TRUE(p.logs.sink().has("info|TUN downlink received shutdown signal, stopping"));
    EXPECT_FALSE(frames->is_open());  // the receive loop learns nobody reads
}

// ---------------------------------------------------------------------------------------
// The run

std::shared_ptr<TunnelConnection> connection(DataPath& p, std::shared_ptr<FrameQueue> frames) {
    auto tc = std::make_shared<TunnelConnection>();
    tc->writer = OutgoingSender(p.out);
    tc->ratchet = p.ratchet;
    tc->alive = std::make_shared<std::atomic<bool>>(true);
    tc->frame_rx = std::move(frames);
    return tc;
}

TEST(TunDeviceRun, RefusesDeadOrTakenConnections) {
    DataPath p;
    auto frames = std::make_shared<FrameQueue>(p.io.get_executor(), FrameQueue::unbounded);
    auto tc = connection(p, frames);
    TunDevice dev(p.config(1420), p.dev, p.clock.clock());

    tc->alive->store(false);
    auto r = nolt::testing::run_co(p.io, dev.run(tc, p.stop.subscribe()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Tunnel not connected");
    EXPECT_TRUE(tc->frame_rx);  // nothing was taken
    EXPECT_TRUE(p.logs.sink().has("info|Starting TUN device (auto)"));

    tc->alive->store(true);
    (void)tc->take_frame_receiver();
    r = nolt::testing::run_co(p.io, dev.run(tc, p.stop.subscribe()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Tunnel frame receiver already taken");
}

TEST(TunDeviceRun, ClosedFrameChannelEndsRunAndDropsTheBatchBeingCollected) {
    DataPath p;
    auto frames = std::make_shared<FrameQueue>(p.io.get_executor(), FrameQueue::unbounded);
    auto tc = connection(p, frames);
    p.device.emplace(p.config(1420), p.dev, p.clock.clock());
    p.launch(p.device->run(tc, p.stop.subscribe()));
    EXPECT_TRUE(p.logs.sink().has("info|TUN device running, processing packets..."));
    p.dev->push(packet(40, 1));
    p.dev->push(packet(40, 2));
    p.settle();  // the uplink now waits inside its window
    EXPECT_FALSE(p.result);
    (void)nolt::testing::run_co(p.io, frames->finish());
    p.settle();
    ASSERT_TRUE(p.result);
    ASSERT_FALSE(*p.result);
    EXPECT_EQ(p.result->error().message(), "Tunnel frame channel closed (receive loop ended)");
    p.advance(kCollectWindow);
    EXPECT_TRUE(p.sent().empty());
}

TEST(TunDeviceRun, StopEndsRunWithSuccess) {
    DataPath p;
    auto frames = std::make_shared<FrameQueue>(p.io.get_executor(), FrameQueue::unbounded);
    p.device.emplace(p.config(1420), p.dev, p.clock.clock());
    p.launch(p.device->run(connection(p, frames), p.stop.subscribe()));
    p.stop.set(true);
    p.settle();
    ASSERT_TRUE(p.result);
    EXPECT_TRUE(*p.result);
}

// ---------------------------------------------------------------------------------------
// Address text, MTU and create

TEST(TunAddress, ParseIpv4Cidr) {
    struct Case {
        std::string text;
        std::vector<std::string> chain;  // empty: accepted
        std::string address;
        int prefix;
    };
    const std::string bad_format = "Invalid CIDR format: expected 'ip/prefix'";
    const std::vector<Case> cases = {
        {"10.8.0.2/24", {}, "10.8.0.2", 24},
        {"10.8.0.2/0", {}, "10.8.0.2", 0},
        {"10.8.0.2/32", {}, "10.8.0.2", 32},
        {"10.8.0.2", {bad_format}, "", 0},
        {"10.8.0.2/24/1", {bad_format}, "", 0},
        {"/", {"Invalid IP address: ", "invalid IPv4 address syntax"}, "", 0},
        {"10.8.0.256/24", {"Invalid IP address: 10.8.0.256", "invalid IPv4 address syntax"}, "", 0},
        {"fe80::1/64", {"Invalid IP address: fe80::1", "invalid IPv4 address syntax"}, "", 0},
        {"10.8.0.2/33", {"Invalid prefix length for IPv4: 33"}, "", 0},
        {"10.8.0.2/300", {"Invalid prefix length: 300", "number too large to fit in target type"}, "", 0},
        {"10.8.0.2/-1", {"Invalid prefix length: -1", "invalid digit found in string"}, "", 0},
        {"10.8.0.2/ 24", {"Invalid prefix length:  24", "invalid digit found in string"}, "", 0},
        {"10.8.0.2/", {"Invalid prefix length: ", "cannot parse integer from empty string"}, "", 0},
    };
    for (const auto& c : cases) {
        auto r = parse_ipv4_cidr(c.text);
        if (c.chain.empty()) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(r->address.to_string(), c.address);
            EXPECT_EQ(r->prefix_len, c.prefix);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().chain(), c.chain) << c.text;
        }
    }
}

TEST(TunAddress, MtuBounds) {
    for (std::uint16_t ok : {std::uint16_t{576}, std::uint16_t{1420}, std::uint16_t{16376}})
        EXPECT_TRUE(check_tun_mtu(ok)) << ok;
    for (std::uint16_t bad : {std::uint16_t{0}, std::uint16_t{575}, std::uint16_t{16377}, std::uint16_t{65535}})
        EXPECT_FALSE(check_tun_mtu(bad)) << bad;
    EXPECT_EQ(check_tun_mtu(16377).error().message().rfind("TUN MTU 16377 is too large", 0), 0u);
}

struct FakeAdapter : platform::TunAdapter {
    std::shared_ptr<platform::PacketDevice> dev;
    bool async_fails = false;
    Result<std::string> name() const override { return std::string("tun7"); }
    Result<std::uint32_t> index() const override { return 7; }
    Result<std::shared_ptr<platform::PacketDevice>> open_async(const Executor&) override {
        if (async_fails) return fail(Error("no async"));
        return dev;
    }
};

TEST(TunCreate, BadAddressTouchesNothing) {
    asio::io_context io;
    LogCapture logs;
    int verified = 0;
    TunDeviceOps ops;
    ops.locate_and_verify = [&]() -> Result<VerifiedLibrary> {
        ++verified;
        return VerifiedLibrary{};
    };
    for (const char* text : {"10.8.0.2", "10.8.0.256/24", "10.8.0.2/33"}) {
        auto r = TunDevice::create(io.get_executor(), TunConfig{}, text, ops);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("Invalid IP address format: {}", text));
        EXPECT_EQ(r.error().chain().size(), text == std::string("10.8.0.256/24") ? 3u : 2u);
    }
    EXPECT_EQ(verified, 0);
    EXPECT_TRUE(logs.sink().lines().empty());
}

TEST(TunCreate, BuildsWithTheConfiguredSettings) {
    asio::io_context io;
    LogCapture logs;
    std::weak_ptr<int> held;
    std::optional<platform::TunAdapterSettings> seen;
    bool held_during_build = false;
    bool async_fails = false;
    std::optional<Error> build_error;
    TunDeviceOps ops;
    ops.locate_and_verify = [&]() -> Result<VerifiedLibrary> {
        auto h = std::make_shared<int>(1);
        held = h;
        return VerifiedLibrary{"/opt/nolt/wintun.dll", h};
    };
    ops.build = [&](const platform::TunAdapterSettings& s) -> Result<std::unique_ptr<platform::TunAdapter>> {
        seen = s;
        held_during_build = !held.expired();
        if (build_error) return fail(*build_error);
        auto a = std::make_unique<FakeAdapter>();
        a->dev = std::make_shared<MemoryPacketDevice>();
        a->async_fails = async_fails;
        return std::unique_ptr<platform::TunAdapter>(std::move(a));
    };

    TunConfig named;
    named.interface_name = "nolt0";
    named.mtu = 1380;
    auto dev = TunDevice::create(io.get_executor(), named, "10.8.0.5/24", ops);
    ASSERT_TRUE(dev) << dev.error().format_chain();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->name, std::optional<std::string>("nolt0"));
    EXPECT_EQ(seen->tunnel_type, "Nolt");
    EXPECT_EQ(seen->mtu, 1380);
    EXPECT_EQ(seen->address.to_string(), "10.8.0.5");
    EXPECT_EQ(seen->prefix_len, 24);
    EXPECT_EQ(seen->library_path, "/opt/nolt/wintun.dll");
    EXPECT_TRUE(held_during_build);
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(*dev->adapter_name(), "mem0");
    EXPECT_EQ(*dev->adapter_index(), 7u);
    EXPECT_TRUE(logs.sink().has("info|Creating TUN device 'nolt0' with IP 10.8.0.5/24"));
    EXPECT_TRUE(logs.sink().has("info|TUN device 'tun7' created with IP 10.8.0.5/24, MTU 1380"));

    build_error = Error("adapter refused");
    auto named_fail = TunDevice::create(io.get_executor(), named, "10.8.0.5/24", ops);
    ASSERT_FALSE(named_fail);
    EXPECT_EQ(named_fail.error().chain(), (std::vector<std::string>{"Failed to create TUN device 'nolt0'", "adapter refused"}));
    auto auto_fail = TunDevice::create(io.get_executor(), TunConfig{}, "10.8.0.5/24", ops);
    ASSERT_FALSE(auto_fail);
    EXPECT_EQ(auto_fail.error().message(), "Failed to create TUN device (auto-name)");
    EXPECT_TRUE(logs.sink().has("info|Creating TUN device with auto-assigned name"));
    EXPECT_TRUE(held.expired());

    build_error.reset();
    async_fails = true;
    auto no_async = TunDevice::create(io.get_executor(), TunConfig{}, "10.8.0.5/24", ops);
    ASSERT_FALSE(no_async);
    EXPECT_EQ(no_async.error().chain(), (std::vector<std::string>{"Failed to create async TUN device", "no async"}));

    ops.locate_and_verify = []() -> Result<VerifiedLibrary> { return fail(Error("library not trusted")); };
    auto untrusted = TunDevice::create(io.get_executor(), TunConfig{}, "10.8.0.5/24", ops);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().chain(), std::vector<std::string>{"library not trusted"});
}

}  // namespace
}  // namespace nolt::client
