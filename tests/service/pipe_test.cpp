// The control pipe server driven by scripted clients on the real pipe (a socket in the
// Linux build).
#include "service/pipe_server_fixture.hpp"
#include "support/log_capture.hpp"

#include <thread>
#include <vector>

namespace nolt::service {
namespace {

namespace pp = pipe_protocol;
using namespace std::chrono_literals;
using testing::bytes_of;
using testing::PipeServer;

TEST_F(PipeServer, AnswersEachFrameInOrderAndKeepsTheConnectionAfterAMalformedOne) {
    serve(1);
    auto c = open();
    send_frame(c, R"("Ping")");
    EXPECT_EQ(read_reply(c), R"("Pong")");
    send_frame(c, "{");
    auto err = read_reply(c);
    ASSERT_TRUE(err);
    auto reply = pp::decode_reply(*err);
    ASSERT_TRUE(reply.ok());
    ASSERT_TRUE(std::holds_alternative<pp::reply::Error>(*reply));
    EXPECT_TRUE(std::get<pp::reply::Error>(*reply).message.starts_with("malformed request: ")) << *err;
    send_frame(c, R"("Status")");
    EXPECT_EQ(read_reply(c), R"({"Status":{"service_state":"console","tun_active":false}})");
}

TEST_F(PipeServer, EndsWithoutReplyOnBadFraming) {
    struct Case {
        const char* what;
        std::function<void(platform::PipeClient&)> script;
    } cases[] = {
        {"length and body in one write",
         [](platform::PipeClient& c) {
             const auto len = pp::encode_length(6);
             std::string one(len.begin(), len.end());
             one += R"("Ping")";
             ASSERT_TRUE(c.write(bytes_of(one)).ok());
         }},
        {"length 0", [](platform::PipeClient& c) { ASSERT_TRUE(c.write(pp::encode_length(0)).ok()); }},
        {"length 65537", [](platform::PipeClient& c) { ASSERT_TRUE(c.write(pp::encode_length(65537)).ok()); }},
        {"short body, then silence",
         [](platform::PipeClient& c) {
             ASSERT_TRUE(c.write(pp::encode_length(100)).ok());
             ASSERT_TRUE(c.write(bytes_of(std::string(50, 'x'))).ok());
         }},
        {"silence", [](platform::PipeClient&) {}},
    };
    serve(std::size(cases));
    for (const auto& k : cases) {
        auto c = open();
        k.script(c);
        EXPECT_EQ(read_reply(c), std::nullopt) << k.what;
    }
}

TEST_F(PipeServer, AcceptsTheLargestFrame) {
    serve(1);
    auto c = open();
    // A Ping padded with white space to exactly 65536 bytes.
    std::string body = R"("Ping")" + std::string(65536 - 6, ' ');
    send_frame(c, body);
    EXPECT_EQ(read_reply(c), R"("Pong")");
}

TEST_F(PipeServer, SecondClientWhileBusyIsTurnedAway) {
    serve(2);
    auto first = open();
    send_frame(first, R"("Ping")");
    ASSERT_EQ(read_reply(first), R"("Pong")");
    auto second = platform::open_pipe_client(pp::kPipeName);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().code, platform::kErrorPipeBusy);
    { auto gone = std::move(first); }
    // Once the first session ends the pipe takes the next client.
    for (;;) {
        auto next = platform::open_pipe_client(pp::kPipeName);
        if (next.ok()) {
            send_frame(*next, R"("Ping")");
            EXPECT_EQ(read_reply(*next), R"("Pong")");
            break;
        }
        ASSERT_EQ(next.error().code, platform::kErrorPipeBusy);
        std::this_thread::sleep_for(10ms);
    }
}

// A client that asks and then stops reading holds the reply's write (a reply larger than
// the pipe's buffer) or its flush (any reply) until it reads. Past the reply's deadline
// the call is cancelled, the session ends, and the next client is served while the first
// still holds its end.
TEST_F(PipeServer, ClientThatStopsReadingLosesThePipeAtTheReplyDeadline) {
    struct Case {
        const char* what;
        std::string body;
    } cases[] = {
        {"a reply the buffer holds: the flush waits", R"("Ping")"},
        // An unknown variant's name comes back in the error, so the reply outgrows the buffer.
        {"a reply beyond the buffer: the write waits", R"({")" + std::string(6000, 'n') + R"(":null})"},
    };
    nolt::testing::LogCapture logs;
    serve(std::size(cases) + 1, 400ms, 300ms);
    std::vector<platform::PipeClient> silent;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        silent.push_back(open());
        send_frame(silent.back(), k.body);
    }
    // Each silent client is let go in turn; the last client is served once both are.
    {
        auto next = open();
        send_frame(next, R"("Ping")");
        EXPECT_EQ(read_reply(next), R"("Pong")");
    }
    server_.join();  // its last line is logged before the capture goes
    EXPECT_EQ(logs.count("pipe client session ended: timed out writing the reply on the control pipe"), std::size(cases));
}

TEST_F(PipeServer, SecondServerCannotTakeTheName) {
    auto first = create_control_pipe();
    ASSERT_TRUE(first.ok());
    auto second = create_control_pipe();
    ASSERT_FALSE(second.ok());
    // The refusal names what the user must look for: the server already running.
    EXPECT_EQ(second.error().message(), R"(another nolt_service is already serving the pipe \\.\pipe\nolt-service)");
}

}  // namespace
}  // namespace nolt::service

namespace nolt::service {
namespace {

// A reply that quotes a client's long text still fits one frame.
TEST(ReplyFrame, LongEchoesAreCut) {
    Session s;
    const std::string name(70000, 'n');
    const std::string bodies[] = {
        R"({")" + name + R"(":null})",  // an unknown variant, named in the reader's message
        R"({"Connect":{"server_ip":")" + name + R"(","server_port":1,"adapter_name":"a"}})",
    };
    for (const auto& body : bodies) {
        const auto frame = reply_frame(reply_to_body(s, body, "console"));
        EXPECT_LE(frame.body.size(), pipe_protocol::kMaxFrameBody);
        EXPECT_EQ(pipe_protocol::decode_length(frame.length), frame.body.size());
        auto back = pipe_protocol::decode_reply(frame.body);
        ASSERT_TRUE(back.ok());
        EXPECT_TRUE(std::get<pipe_protocol::reply::Error>(*back).message.starts_with("malformed request: "));
    }
}

// The reader's description of a body that is not UTF-8 quotes the bad bytes; the reply
// carrying it still reads back.
TEST(ReplyFrame, QuotedBytesThatAreNotUtf8StillDecode) {
    Session s;
    const std::string bodies[] = {
        "{\"Connect\":{\"adapter_name\":\"n\xff\"}}",  // a byte that never starts a character
        "\"\xe2\x82\"",                                // a character cut short
        "\"\x80\"",                                     // a lone continuation byte
        "\xc0\xaf",                                      // an overlong form, outside any string
        "{\"" + std::string(5000, 'n') + "\xff\":null}",   // bad bytes after a long run, cut too
    };
    for (const auto& body : bodies) {
        const auto frame = reply_frame(reply_to_body(s, body, "console"));
        auto back = pipe_protocol::decode_reply(frame.body);
        ASSERT_TRUE(back.ok()) << ::testing::PrintToString(body) << ": " << back.error().one_line();
        EXPECT_TRUE(std::get<pipe_protocol::reply::Error>(*back).message.starts_with("malformed request: "));
    }
}

}  // namespace
}  // namespace nolt::service
