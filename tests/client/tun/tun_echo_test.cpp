// The TUN data path over a real session: the test server's full-tunnel endpoint on
// loopback echoes every frame, so each packet read from the in-memory adapter must come
// back, whole and in order, written to the same adapter. The server decrypting the uplink
// at all is part of the check. Nothing leaves 127.0.0.1.
#include "client/tun/tun_device.hpp"

#include "client/tun/data_path_context.hpp"

#include "support/memory_tun.hpp"
#include "support/test_server.hpp"
#include "tls/resumption.hpp"

#include <gtest/gtest.h>

#include "support/connect_target.hpp"

#include "client/transport/websocket_test_support.hpp"

namespace nolt::client {
namespace {

namespace fs = std::filesystem;

enum class Placement { OneContext, DeviceThread, ThreeLoops };

// DeviceThread: the adapter's side runs on a thread of its own while the connection stays
// on the test's context. ThreeLoops: as the full-tunnel run has them, the uplink on one
// thread, the receive loop and the downlink on another, the connection on the test's.
void echo_round_trip(Placement placement) {
    // The program's one CA: the client loads its trust anchors once per process.
    const auto& files = nolt::testing::TestServerFiles::shared();
    nolt::testing::TestServer srv(fs::path(NOLT_BINARY_DIR) / "nolt-testserver", files, files.dir() / "echo", {});
    ServerIdentityConfig ids;
    ids.known_hosts_file = files.dir() / "known_hosts.json";
    asio::io_context io;
    DataPathContext threads;
    TunnelConnectOptions opts;
    if (placement == Placement::ThreeLoops) opts.receive_executor = threads.downlink_executor();
    auto bundle = nolt::testing::run_co(io, load_prekey_bundle(srv.bundle()));
    ASSERT_TRUE(bundle) << bundle.error().format_chain();
    auto target = nolt::testing::connect_target("127.0.0.1", srv.port(), "/api/v1/ws", files.identity(),
                                                std::move(*bundle), ids);
    auto tc = nolt::testing::run_co(io, connect_tunnel(target, std::nullopt, std::move(opts)));
    ASSERT_TRUE(tc) << tc.error().format_chain();

    auto dev = std::make_shared<nolt::testing::MemoryPacketDevice>();
    TunConfig config;
    TunDevice device(config, dev);
    if (placement == Placement::ThreeLoops) device.place_downlink(threads.downlink_executor());
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < 40; ++i) {
        std::vector<std::uint8_t> p(20 + (i * 97) % 1400, static_cast<std::uint8_t>(i));
        p[0] = 0x45;
        sent.push_back(p);
        dev->push(std::move(p));
    }
    Watch<bool> stop(false);
    std::optional<Result<void>> ended;
    auto run = device.run(*tc, stop.subscribe());
    if (placement != Placement::OneContext) run = run_on(threads.device_executor(), std::move(run));
    asio::co_spawn(io, std::move(run),
                   [&ended](std::exception_ptr e, Result<void> r) {
                       if (e) std::rethrow_exception(e);
                       ended.emplace(std::move(r));
                   });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (dev->written().size() < sent.size() && !ended && std::chrono::steady_clock::now() < limit) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(dev->written(), sent);
    stop.set(true);
    while (!ended && std::chrono::steady_clock::now() < limit) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
    tc->reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
}

TEST(TunDeviceEcho, PacketsComeBackWholeAndInOrder) {
    const std::pair<Placement, const char*> cases[] = {
        {Placement::OneContext, "one context"},
        {Placement::DeviceThread, "the adapter's side on a thread of its own"},
        {Placement::ThreeLoops, "uplink, downlink and connection on three threads"},
    };
    for (const auto& [placement, name] : cases) {
        SCOPED_TRACE(name);
        echo_round_trip(placement);
    }
}

}  // namespace
}  // namespace nolt::client
