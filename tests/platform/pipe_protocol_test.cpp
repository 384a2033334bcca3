// The pipe records' JSON forms and frame limits.
#include "platform/pipe_protocol.hpp"

#include <gtest/gtest.h>

namespace nolt::pipe_protocol {
namespace {

namespace ip = boost::asio::ip;

TEST(PipeProtocol, CompactFormsRoundTrip) {
    const std::pair<Request, const char*> requests[] = {
        {request::Ping{}, R"("Ping")"},
        {request::Status{}, R"("Status")"},
        {request::Connect{ip::make_address_v4("203.0.113.10"), 443, "nolt0"},
         R"({"Connect":{"server_ip":"203.0.113.10","server_port":443,"adapter_name":"nolt0"}})"},
        {request::TunnelPermit{0x35000009000001ull}, R"({"TunnelPermit":{"tunnel_luid":14918173916659713}})"},
        {request::TunnelPermit{18446744073709551615ull}, R"({"TunnelPermit":{"tunnel_luid":18446744073709551615}})"},
        {request::Disconnect{}, R"("Disconnect")"},
    };
    for (const auto& [r, json] : requests) {
        EXPECT_EQ(encode(r), json);
        auto back = decode_request(json);
        ASSERT_TRUE(back.ok()) << json;
        EXPECT_EQ(*back, r);
    }
    const std::pair<Reply, const char*> replies[] = {
        {reply::Pong{}, R"("Pong")"},
        {reply::Status{"running", true}, R"({"Status":{"service_state":"running","tun_active":true}})"},
        {reply::Ok{}, R"("Ok")"},
        {reply::Connected{2}, R"({"Connected":{"stale":2}})"},
        {reply::Disconnected{31}, R"({"Disconnected":{"deleted":31}})"},
        {reply::Error{"no \"luck\""}, R"({"Error":{"message":"no \"luck\""}})"},
    };
    for (const auto& [r, json] : replies) {
        EXPECT_EQ(encode(r), json);
        auto back = decode_reply(json);
        ASSERT_TRUE(back.ok()) << json;
        EXPECT_EQ(*back, r);
    }
}

TEST(PipeProtocol, ReaderAcceptsAndRefuses) {
    const Request connect = request::Connect{ip::make_address_v4("10.0.0.1"), 443, ""};
    const std::pair<const char*, std::optional<Request>> cases[] = {
        {R"( {"Connect":{"adapter_name":"","extra":[1,{"a":2}],"server_port":443,"server_ip":"10.0.0.1"}} )", connect},
        {R"({"Connect":["10.0.0.1",443,""]})", connect},
        {R"({"Ping":null})", request::Ping{}},
        {R"({"Connect":{"server_ip":"10.0.0.1","server_port":443}})", std::nullopt},
        {R"({"Connect":{"server_ip":"10.0.0.1","server_port":70000,"adapter_name":"a"}})", std::nullopt},
        {R"({"Connect":{"server_ip":"10.0.0.1","server_port":443,"server_port":443,"adapter_name":"a"}})", std::nullopt},
        {R"({"Connect":{"server_ip":"10.0.0.256","server_port":443,"adapter_name":"a"}})", std::nullopt},
        {R"({"Connect":{"server_ip":"::1","server_port":443,"adapter_name":"a"}})", std::nullopt},
        {R"("Connect")", std::nullopt},
        {R"("Pong")", std::nullopt},
        {R"({"Ping":{}})", std::nullopt},
        {R"({"TunnelPermit":{"tunnel_luid":-1}})", std::nullopt},
        {R"({"TunnelPermit":{"tunnel_luid":1.5}})", std::nullopt},
        {R"({"TunnelPermit":{"tunnel_luid":"1"}})", std::nullopt},
        {R"("Ping" "Ping")", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& [json, expected] : cases) {
        auto r = decode_request(json);
        EXPECT_EQ(r.ok(), expected.has_value()) << json;
        if (r.ok() && expected) {
            EXPECT_EQ(*r, *expected) << json;
        }
    }
    auto bad = decode_request("{");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message().find("line 1 column"), std::string::npos) << bad.error().message();
}

TEST(PipeProtocol, FrameLengths) {
    EXPECT_FALSE(frame_length_valid(0));
    EXPECT_TRUE(frame_length_valid(1));
    EXPECT_TRUE(frame_length_valid(65536));
    EXPECT_FALSE(frame_length_valid(65537));
    EXPECT_EQ(encode_length(0x01020304), (std::array<std::uint8_t, 4>{4, 3, 2, 1}));
    EXPECT_EQ(decode_length({4, 3, 2, 1}), 0x01020304u);
}

}  // namespace
}  // namespace nolt::pipe_protocol
