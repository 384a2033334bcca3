#pragma once
// The control pipe server on a thread of its own, and a scripted client's frames.
#include "service/pipe.hpp"
#include "service/protocol.hpp"
#include "service/service_test_util.hpp"
#include "support/env_var.hpp"

#include "platform/pipe_protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace nolt::service::testing {

namespace pp = pipe_protocol;
using namespace std::chrono_literals;

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class PipeServer : public ::testing::Test {
protected:
    void SetUp() override { nolt::testing::set_env("NOLT_PIPE_DIR", (dir_.path() / "pipe").string().c_str()); }
    void TearDown() override {
        if (server_.joinable()) server_.join();
        nolt::testing::set_env("NOLT_PIPE_DIR", nullptr);
    }
    // Serves `clients` connections on a thread, with a short frame time limit (and the
    // service's own for a client to take a reply, unless given).
    void serve(std::size_t clients, std::chrono::milliseconds timeout = 400ms,
               std::chrono::milliseconds reply_timeout = kFrameTimeout) {
        auto pipe = create_control_pipe();
        ASSERT_TRUE(pipe.ok()) << pipe.error().one_line();
        pipe_ = *pipe;
        server_ = std::thread([this, clients, timeout, reply_timeout] {
            serve_clients(*pipe_, "console", session_, clients, timeout, reply_timeout);
        });
    }
    // Opens as the client does: while the server has not yet taken the next connection
    // (on Windows, between its disconnect and its next connect) the pipe is busy, and
    // the client waits up to 2 s.
    static platform::PipeClient open() {
        auto c = platform::open_pipe_client(pp::kPipeName);
        const auto give_up = std::chrono::steady_clock::now() + 2s;
        while (!c && c.error().code == platform::kErrorPipeBusy && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
            c = platform::open_pipe_client(pp::kPipeName);
        }
        EXPECT_TRUE(c.ok()) << c.error().code;
        return std::move(c).value();
    }
    static void send_frame(platform::PipeClient& c, std::string_view body) {
        ASSERT_TRUE(c.write(pp::encode_length(static_cast<std::uint32_t>(body.size()))).ok());
        ASSERT_TRUE(c.write(bytes_of(body)).ok());
    }
    // The reply body, or nullopt when the server closed without one.
    static std::optional<std::string> read_reply(platform::PipeClient& c) {
        std::array<std::uint8_t, 4> len{};
        auto n = c.read(len);
        if (!n || *n == 0) return std::nullopt;
        EXPECT_EQ(*n, 4u);
        std::string body(pp::decode_length(len), '\0');
        auto m = c.read(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
        if (!m || *m != body.size()) return std::nullopt;
        return body;
    }

    TempStateDir dir_;
    platform::PipeHandle pipe_;
    Session session_;
    std::thread server_;
};

}  // namespace nolt::service::testing
