// The test server's multiplexed endpoint takes control only as control and a flow's bytes
// only as data, and ends a session that sends anything else with a Close. Its messages are
// opened and acted on away from the thread that reads them and closes the WebSocket, so
// what came before a refused message must still be acted on in order, nothing after it,
// and the Close must still go out.
#include "client/relay/stream_relay.hpp"
#include "core/protocol/multiplex.hpp"
#include "core/protocol/padding.hpp"

#include <gtest/gtest.h>

#include "support/connect_target.hpp"
#include "support/mux_test_support.hpp"

namespace nolt::client {
namespace {

using TestServer = nolt::testing::StreamTestServer;
using namespace std::chrono_literals;

class TestServerMuxRefusal : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)nolt::testing::TestServerFiles::shared(); }
    Runtime rt{2, 1};
};

struct Case {
    const char* name;
    std::uint32_t flow;  // of the refused message
    std::uint8_t type;   // it is sealed under
    int pings_before;    // sent (as they should be) just before it
};

// Sends `pings_before` Pings, the wrongly typed message and one more Ping at once, then
// reads until the server's Close or the connection's end; answers the last message's kind.
asio::awaitable<Result<WebSocketMessage::Kind>> provoke(TestServer& srv, Case c) {
    using namespace asio::experimental::awaitable_operators;
    auto server = nolt::testing::connect_target("127.0.0.1", srv.port(), "/mux", TestServer::identity(), srv.bundle(),
                                                srv.identity_settings());
    auto r = co_await StreamRelay::connect(std::move(server));
    if (!r) co_return fail(std::move(r).error());
    auto seal = [&r](std::uint32_t flow, std::span<const std::uint8_t> payload,
                     std::uint8_t type) -> Result<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> frame;
        if (!core::MuxFrame::encode_into(frame, flow, payload)) return fail(Error("frame not encoded"));
        auto msg = r->ratchet.encrypt(core::pad(frame).value(), type);
        if (!msg) return fail(Error(msg.error().display()));
        return msg->to_bytes();
    };
    const auto ping = core::ControlMessage(core::Ping{7}).encode().value();
    const std::vector<std::uint8_t> bytes(100, 0x5a);
    std::vector<std::vector<std::uint8_t>> wire;
    for (int i = 0; i < c.pings_before; ++i) wire.push_back(seal(core::kControlFlowId, ping, core::kPayloadControl).value());
    wire.push_back(seal(c.flow, c.flow == core::kControlFlowId ? ping.span() : std::span(bytes), c.type).value());
    wire.push_back(seal(core::kControlFlowId, ping, core::kPayloadControl).value());
    for (auto& w : wire) {
        auto sent = co_await WebSocketConnection::send(r->ws.outgoing, WebSocketMessage::binary(std::move(w)));
        if (!sent) co_return fail(std::move(sent).error());
    }
    std::optional<WebSocketMessage> in;
    for (;;) {
        auto next = co_await (r->ws.incoming.receive() || sleep_for(10s));
        if (next.index() == 1) co_return fail(Error("the server neither refused nor ended the session"));
        in = std::get<0>(std::move(next));
        if (!in || in->kind == WebSocketMessage::Kind::Close) break;
    }
    auto tasks = std::move(r->ws.task_part);
    co_await WebSocketConnection::shutdown(std::move(tasks));
    co_return in ? in->kind : WebSocketMessage::Kind::Binary;
}

TEST_F(TestServerMuxRefusal, WhatCameBeforeIsActedOnNothingAfterAndTheSessionCloses) {
    const Case cases[] = {
        {"control sealed as data, first", core::kControlFlowId, core::kPayloadData, 0},
        {"control sealed as data, behind pings", core::kControlFlowId, core::kPayloadData, 6},
        {"a flow's bytes sealed as control, behind pings", 1, core::kPayloadControl, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer srv;
        auto ended = rt.block_on(provoke(srv, c));
        ASSERT_TRUE(ended.ok()) << ended.error().format_chain();
        EXPECT_EQ(*ended, WebSocketMessage::Kind::Close);
        auto refused = srv.records("payload_type_refused");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0]["channel"], "mux");
        EXPECT_EQ(refused[0]["type"], c.type);
        std::size_t pings = 0;
        for (auto& m : srv.records("mux")) pings += m["msg"] == "Ping";
        EXPECT_EQ(pings, static_cast<std::size_t>(c.pings_before));
    }
}

}  // namespace
}  // namespace nolt::client
