/*
 * Exercises a WebSocket client transport over loopback TCP, from the bytes of the upgrade request
 * to the teardown of a running connection. The socket tests share a fixture holding one io_context
 * and one listening acceptor; peer and client run as coroutines on that context, joined with &&
 * because each waits for the other. The peer is either a raw socket that answers with hand-built
 * HTTP or a Beast server. After spawn(), messages leave through the outgoing queue and arrive
 * through the incoming one, which yields an empty value once the connection has ended. The frame
 * scanner, request validation and ping task are driven directly, without a peer, and captured log
 * lines are part of what several tests assert.
 */
#include "common/boringssl.hpp"

#include "client/transport/websocket_stream.hpp"

#include <openssl/sha.h>

#include "common/codec.hpp"

#include <span>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <gtest/gtest.h>

#include "client/transport/websocket_test_support.hpp"

namespace nolt::client {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using nolt::testing::LogCapture;
using nolt::testing::run_co;
using ClientWs = beast::websocket::stream<FrameLimitStream<beast::tcp_stream>>;
using ServerWs = beast::websocket::stream<beast::tcp_stream>;

// Computes the Sec-WebSocket-Accept value as RFC 6455 defines it: SHA-1 over the key followed by
// the fixed GUID, then Base64. The key goes in as the Base64 text from the header, not as its 16
// decoded bytes.
std::string accept_for(const std::string& key) {
    std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), digest);
    return base64_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

// Finds a header by searching for the name with the preceding line break and the following colon
// and space, so a name inside another header's value or name does not match, nor does the request
// line. The match is case-sensitive, and an absent header gives an empty string.
std::string header_value(const std::string& head, const std::string& name) {
    auto pos = head.find("\r\n" + name + ": ");
    if (pos == std::string::npos) return {};
    // The 4 covers CR and LF before the name plus the colon and space after it: for "Host" the
    // position moves 8 characters, onto the first character of the value.
    pos += name.size() + 4;
    return head.substr(pos, head.find("\r\n", pos) - pos);
}

class WebSocketTest : public ::testing::Test {
protected:
    // Declared before the acceptor, which is constructed from it and has to be destroyed first.
    asio::io_context io;
    // Port 0 lets the system pick a free port, which port() then reads back. The constructor
    // already listens, so a client can connect before anyone has called async_accept.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    // Opens only the TCP connection; the HTTP upgrade is left to the caller, so a test can choose
    // the host and path or expect the upgrade to fail.
    asio::awaitable<ClientWs> tcp_client() {
        ClientWs ws(co_await asio::this_coro::executor);
        co_await beast::get_lowest_layer(ws).async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        co_return ws;
    }

    // A peer that reads the request head, answers with `reply(key)` and keeps the socket.
    struct RawPeer {
        std::string head;
        // Optional because a socket cannot be constructed without an executor; it is filled on
        // accept. Living here rather than in the coroutine, it stays open after raw_peer returns,
        // while the client is still reading the reply.
        std::optional<tcp::socket> sock;
    };
    // The peer is taken by reference and written to across suspensions, so it must outlive the
    // coroutine; the tests declare it outside run_co for that reason and to inspect the head
    // afterwards.
    asio::awaitable<void> raw_peer(RawPeer& peer, std::function<std::string(const std::string&)> reply) {
        peer.sock.emplace(co_await acceptor.async_accept(asio::use_awaitable));
        std::string buf;
        auto n = co_await asio::async_read_until(*peer.sock, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                 asio::use_awaitable);
        // async_read_until may read beyond the delimiter. n counts up to and including the blank
        // line, so cutting there keeps any later bytes out of the head.
        peer.head = buf.substr(0, n);
        auto r = reply(header_value(peer.head, "Sec-WebSocket-Key"));
        // asio::buffer only refers to the string, so the reply is held in a local that lives until
        // the write has completed.
        co_await asio::async_write(*peer.sock, asio::buffer(r), asio::use_awaitable);
    }

    // A connected pair: a Beast server and our client after a successful upgrade.
    struct Pair {
        // Pointers let the pair start out empty and be filled by two separate coroutines, since
        // neither stream has a default constructor.
        std::unique_ptr<ServerWs> server;
        std::unique_ptr<ClientWs> client;
    };
    // Runs both handshakes at once. Awaited one after the other they would block: the server side
    // waits for a request that the client side has not been started to send.
    asio::awaitable<Pair> open_pair() {
        using namespace asio::experimental::awaitable_operators;
        Pair p;
        // Both lambdas are named locals because a coroutine lambda reaches its captures through
        // the closure object, which therefore has to exist until the coroutine finishes.
        auto accept = [&]() -> asio::awaitable<void> {
            p.server = std::make_unique<ServerWs>(co_await acceptor.async_accept(asio::use_awaitable));
            co_await p.server->async_accept(asio::use_awaitable);
        };
        auto connect = [&]() -> asio::awaitable<void> {
            p.client = std::make_unique<ClientWs>(co_await tcp_client());
            auto st = co_await upgrade_websocket(*p.client, "127.0.0.1", port(), "/ws");
            // Turning the failed Status into an exception makes && cancel the accepting side and
            // rethrow, instead of handing back a half-open pair.
            if (!st) throw std::runtime_error(st.error().message());
        };
        co_await (accept() && connect());
        co_return p;
    }
};

TEST_F(WebSocketTest, UpgradeRequestIsByteExact) {
    RawPeer peer;
    // The lambda is called on the spot. Its closure is a temporary that lasts until the end of
    // this full expression, so the captures stay valid for the whole of run_co.
    auto st = run_co(io, [&]() -> asio::awaitable<Status> {
        using namespace asio::experimental::awaitable_operators;
        auto reply = [](const std::string& key) {
            return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n";
        };
        auto client = [&]() -> asio::awaitable<Status> {
            auto c = co_await tcp_client();
            co_return co_await upgrade_websocket(c, "127.0.0.1", port(), "/api/v1/ws?x=1");
        };
        // raw_peer yields nothing, so the combined await gives just the client's Status.
        co_return co_await (raw_peer(peer, reply) && client());
    }());
    ASSERT_TRUE(st.ok()) << st.error().message();
    std::string key = header_value(peer.head, "Sec-WebSocket-Key");
    // 16 bytes in Base64 take six groups of four characters, the last one padded, hence 24.
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(base64_decode(key)->size(), 16u);
    // Comparing the whole head pins header order, letter case and the closing blank line, not just
    // the presence of each header. The port and key vary from run to run, so they are spliced in;
    // the key comes from the request itself and is checked only by its size.
    EXPECT_EQ(peer.head,
              "GET /api/v1/ws?x=1 HTTP/1.1\r\n"
              "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"
              "Connection: Upgrade\r\n"
              "Upgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: " + key + "\r\n"
              "sec-fetch-site: same-origin\r\n"
              "sec-fetch-mode: websocket\r\n"
              "sec-fetch-dest: websocket\r\n"
              "pragma: no-cache\r\n"
              "cache-control: no-cache\r\n"
              "user-agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36\r\n"
              "accept: */*\r\n"
              "accept-encoding: gzip, deflate, br\r\n"
              "accept-language: en-US,en;q=0.9\r\n"
              "\r\n");
}

TEST(WebSocketRequest, HostValueAndUnrepresentableRequests) {
    EXPECT_EQ(websocket_host_value("vpn.example", 443), "vpn.example:443");
    EXPECT_EQ(websocket_host_value("10.0.0.1", 8443), "10.0.0.1:8443");
    // An IPv6 literal is put in brackets so that its own colons cannot be confused with the one
    // before the port; a zone such as %eth0 stays inside them.
    EXPECT_EQ(websocket_host_value("::1", 443), "[::1]:443");
    EXPECT_EQ(websocket_host_value("fe80::1%eth0", 443), "[fe80::1%eth0]:443");

    struct Case { const char* host; const char* path; bool ok; };
    // Rejected rows cover a space, a line break, a slash or nothing at all as host, and a path
    // with a space, a line break or no leading slash. 0x7F is the first value past '~' (0x7E),
    // which the final row accepts. The literal "/a\x7f" "b" is split because a hex escape would
    // otherwise swallow the b as another digit.
    const Case cases[] = {
        {"vpn.example", "/api/v1/ws", true},
        {"::1", "/", true},
        {"bad host", "/", false},
        {"evil\r\nX: 1", "/", false},
        {"a/b", "/", false},
        {"", "/", false},
        {"vpn.example", "/a b", false},
        {"vpn.example", "/a\r\nb", false},
        {"vpn.example", "noslash", false},
        {"vpn\x7f.example", "/", false},
        {"vpn.example", "/a\x7f" "b", false},
        {"vpn.example~", "/~a", true},  // the last printable character is fine
    };
    for (const auto& c : cases) EXPECT_EQ(validate_upgrade_request(c.host, c.path).ok(), c.ok) << c.host << c.path;
}

// The TCP connection is up, but nobody accepts it or would answer a request. The Status therefore
// has to come from building the request, and its message is a fixed text that does not repeat the
// bad host.
TEST_F(WebSocketTest, UnrepresentableHostFailsBeforeAnyByteIsSent) {
    auto st = run_co(io, [&]() -> asio::awaitable<Status> {
        auto c = co_await tcp_client();
        co_return co_await upgrade_websocket(c, "bad\nhost", port(), "/");
    }());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Failed to build WebSocket upgrade request");
}

TEST_F(WebSocketTest, ReplyChecks) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> reply;
        const char* error;  // nullptr: accepted
    };
    // Builds a 101 reply with the correct accept value for the key, so that only the varied part
    // can decide the outcome. Extra headers must bring their own line break, because the final one
    // closes the head.
    auto ok_head = [](const std::string& key, const std::string& extra, const char* upgrade, const char* conn) {
        return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: ") + upgrade + "\r\nConnection: " + conn +
               "\r\nSec-WebSocket-Accept: " + accept_for(key) + "\r\n" + extra + "\r\n";
    };
    // The first two rows belong together: "WebSocket" and "upgrade" pass, so letter case is
    // ignored, yet "keep-alive, Upgrade" is refused, so the Connection value is compared as a
    // whole and not searched as a list.
    const Case cases[] = {
        {"letter case differs", [&](auto& k) { return ok_head(k, "", "WebSocket", "upgrade"); }, nullptr},
        {"connection list", [&](auto& k) { return ok_head(k, "", "websocket", "keep-alive, Upgrade"); },
         "WebSocket upgrade failed: Connection header is \"keep-alive, Upgrade\", expected \"Upgrade\""},
        {"unasked subprotocol", [&](auto& k) { return ok_head(k, "Sec-WebSocket-Protocol: chat\r\n", "websocket", "Upgrade"); },
         "WebSocket upgrade failed: server selected a subprotocol that was not requested"},
        {"forbidden", [](auto&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
         "WebSocket upgrade failed: HTTP error: 403 Forbidden"},
        {"wrong accept", [](auto&) {
             // Status, Upgrade and Connection are all acceptable here; only the accept value was
             // not derived from the client's key.
             return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"); },
         "WebSocket upgrade failed: "},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row keeps one row's log line from satisfying the check of the
        // next.
        LogCapture logs;
        RawPeer peer;
        auto st = run_co(io, [&]() -> asio::awaitable<Status> {
            using namespace asio::experimental::awaitable_operators;
            auto client = [&]() -> asio::awaitable<Status> {
                auto cl = co_await tcp_client();
                co_return co_await upgrade_websocket(cl, "127.0.0.1", port(), "/ws");
            };
            co_return co_await (raw_peer(peer, c.reply) && client());
        }());
        if (!c.error) {
            EXPECT_TRUE(st.ok()) << c.name;
            continue;
        }
        ASSERT_FALSE(st.ok()) << c.name;
        // rfind with position 0 matches only at the very start, which makes this a prefix test.
        // The wrong-accept row relies on it: its expected text stops after the colon and leaves
        // the underlying reason open.
        EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << c.name << ": " << st.error().message();
        EXPECT_TRUE(logs.sink().has_prefix("error|WebSocket upgrade failed for 127.0.0.1:" +
                                           std::to_string(port()) + "/ws: "))
            << c.name;
    }
}

// Feeds the scanner an HTTP reply head followed by frames, cut up in several ways, and checks that
// it refuses exactly at an oversized frame header. The result must not depend on where the reads
// happen to split the stream.
TEST(FrameScanner, HeadersAcrossReads) {
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nX: y\r\n\r\n";
    // Builds a frame header without payload. Lengths below 126 sit in the second byte, lengths up
    // to 65535 follow the marker 126 in two bytes, and larger ones follow 127 in eight, high byte
    // first: 65535 gives 7F-bit value 126 then FF FF, 65536 gives 127 then 00 00 00 00 00 01 00
    // 00.
    auto frame = [](std::uint64_t len, bool masked) {
        std::vector<std::uint8_t> f{0x82};
        std::uint8_t m = masked ? 0x80 : 0;
        if (len < 126) {
            f.push_back(m | std::uint8_t(len));
        } else if (len < 65536) {
            f.push_back(m | 126);
            f.push_back(std::uint8_t(len >> 8));
            f.push_back(std::uint8_t(len));
        } else {
            f.push_back(m | 127);
            for (int i = 7; i >= 0; --i) f.push_back(std::uint8_t(len >> (8 * i)));
        }
        // The masking key sits between the length and the payload; a scanner that did not count
        // these four bytes would look for the next header too early.
        if (masked) f.insert(f.end(), {1, 2, 3, 4});
        return f;
    };
    struct Case { std::uint64_t len; bool masked; bool ok; };
    // The lengths lie on both sides of each change of encoding and of the frame limit. 1 << 62 is
    // a huge value that still leaves the top bit clear, as the protocol requires.
    const Case cases[] = {{0, false, true}, {125, false, true}, {126, false, true}, {65535, true, true},
                          {65536, false, true}, {kMaxIncomingFrame, false, true},
                          {kMaxIncomingFrame + 1, false, false}, {1ull << 62, false, false}};
    for (const auto& c : cases) {
        // The stream starts with the HTTP head because the scanner sees the connection from its
        // first byte and has to pass the blank line before it looks for frame headers.
        std::vector<std::uint8_t> bytes(head.begin(), head.end());
        auto f = frame(c.len, c.masked);
        bytes.insert(bytes.end(), f.begin(), f.end());
        // Only payloads that fit are sent; a following small frame proves the state
        // machine found the next header.
        if (c.ok) {
            // The filler is non-zero, so a scanner that lost count would take payload bytes for a
            // header instead of an empty stretch.
            bytes.resize(bytes.size() + c.len, 0xAA);
            auto small = frame(3, false);
            bytes.insert(bytes.end(), small.begin(), small.end());
            bytes.insert(bytes.end(), {1, 2, 3});
            auto big = frame(kMaxIncomingFrame + 1, false);
            bytes.insert(bytes.end(), big.begin(), big.end());
        }
        // Chunks of 1 split every header at each of its bytes, chunks of 7 cut at shifting
        // offsets, and the last size delivers everything in a single call.
        for (std::size_t chunk : {std::size_t(1), std::size_t(7), bytes.size()}) {
            FrameScanner s;
            bool ok = true;
            // feed() returns false once a frame is refused, which ends the loop; the std::min in
            // the body trims the last chunk to what is left.
            for (std::size_t i = 0; i < bytes.size() && ok; i += chunk)
                ok = s.feed(bytes.data() + i, std::min(chunk, bytes.size() - i));
            // Every case ends on an oversized header, so every stream is refused at the end.
            EXPECT_FALSE(ok) << c.len << " chunk " << chunk;
        }
        // Feeds the same stream without its final oversized header, proving that the refusal above
        // came from that header and not from an earlier frame. For length 0: a 42-byte head, 2
        // bytes of frame, 5 of small frame and 10 of oversized header make 59, so 49 are fed.
        if (c.ok) {
            FrameScanner s;
            std::size_t upto = bytes.size() - frame(kMaxIncomingFrame + 1, false).size();
            EXPECT_TRUE(s.feed(bytes.data(), upto)) << c.len;
        }
    }
}

TEST_F(WebSocketTest, MessagesBothWaysAndServerClose) {
    LogCapture logs;
    auto got = run_co(io, [&]() -> asio::awaitable<std::vector<WebSocketMessage>> {
        auto pr = co_await open_pair();
        auto& server = *pr.server;
        // spawn takes the client stream by move, while the server stays owned by pr; the reference
        // above is valid as long as pr lives in this coroutine.
        auto conn = WebSocketConnection::spawn(std::move(*pr.client));
        std::vector<std::uint8_t> first(3, 1);
        WebSocketMessage first_msg = WebSocketMessage::binary(first);
        auto first_sent = co_await WebSocketConnection::send(conn.outgoing, std::move(first_msg));
        EXPECT_TRUE(first_sent.ok());
        beast::flat_buffer b;
        // send() only reports on the outgoing queue. It is this read on the other end that shows
        // the message was really written, and as a binary frame.
        co_await server.async_read(b, asio::use_awaitable);
        EXPECT_TRUE(server.got_binary());
        EXPECT_EQ(b.size(), 3u);
        // An unsolicited pong is allowed by the protocol. Control and data frames are mixed here
        // so that the comparison below also proves that the incoming queue keeps the order in
        // which they were sent.
        co_await server.async_pong(beast::websocket::ping_data("p"), asio::use_awaitable);
        co_await server.async_ping(beast::websocket::ping_data("q"), asio::use_awaitable);
        server.text(true);
        co_await server.async_write(asio::buffer(std::string("hi")), asio::use_awaitable);
        server.binary(true);
        std::vector<std::uint8_t> payload{9, 8, 7};
        co_await server.async_write(asio::buffer(payload), asio::use_awaitable);
        // Beast's async_close sends the Close frame and then waits for the client's own, so going
        // past this line needs the connection's tasks to be running.
        co_await server.async_close(beast::websocket::close_reason(beast::websocket::close_code::normal, "bye"), asio::use_awaitable);
        std::vector<WebSocketMessage> out;
        while (auto m = co_await conn.incoming.receive()) out.push_back(std::move(*m));
        // Shut down and awaited inside the run, ahead of the checks for the three ending lines.
        co_await WebSocketConnection::shutdown(std::move(conn.task_part));
        co_return out;
    }());
    std::vector<WebSocketMessage> want{WebSocketMessage::pong({'p'}), WebSocketMessage::ping({'q'}),
                                       WebSocketMessage::text("hi"), WebSocketMessage::binary({9, 8, 7}),
                                       WebSocketMessage::close(1000, "bye")};
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].debug(), want[i].debug());
    EXPECT_TRUE(logs.sink().has("trace|WebSocket pong received"));
    EXPECT_FALSE(logs.sink().has_prefix("error|"));
    // Exactly one line per task: zero would mean a task that did not end, two that its ending was
    // reported twice.
    for (const char* l : {"info|WebSocket reader task ending", "info|WebSocket writer task ending",
                          "info|WebSocket ping task ending"})
        EXPECT_EQ(logs.sink().count(l), 1) << l;
}

// Our own Close: the server answers it, the answer reaches the user as a message with
// the server's code and reason, and the end after the closing handshake is no error.
TEST_F(WebSocketTest, OurCloseDeliversTheServersAnswerWithoutAnError) {
    LogCapture logs;
    auto got = run_co(io, [&]() -> asio::awaitable<std::vector<WebSocketMessage>> {
        auto pr = co_await open_pair();
        auto& server = *pr.server;
        auto conn = WebSocketConnection::spawn(std::move(*pr.client));
        // Let the reader sit in its read first, as it does on a live connection.
        co_await server.async_write(asio::buffer(std::string("ready")), asio::use_awaitable);
        std::vector<WebSocketMessage> out;
        // Takes the "ready" message, which proves that the reader is at work before the Close is
        // queued; it becomes the first of the two expected entries.
        if (auto m = co_await conn.incoming.receive()) out.push_back(std::move(*m));
        auto queued = co_await WebSocketConnection::send(conn.outgoing, WebSocketMessage::close(1000, "done"));
        EXPECT_TRUE(queued.ok());
        beast::flat_buffer b;
        // as_tuple returns the error as a value. Beast reports a received Close as error::closed,
        // which is the wanted outcome here and would otherwise be thrown.
        auto [ec, n] = co_await server.async_read(b, asio::as_tuple(asio::use_awaitable));  // answers the Close
        (void)n;
        EXPECT_EQ(ec, beast::websocket::error::closed);
        while (auto m = co_await conn.incoming.receive()) out.push_back(std::move(*m));
        co_await WebSocketConnection::shutdown(std::move(conn.task_part));
        co_return out;
    }());
    // "ready" and the server's Close. Our own Close is not reported back, and the empty reason in
    // the next check tells the answer apart from our "done".
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].debug(), WebSocketMessage::close(1000, "").debug());  // the server's own answer
    EXPECT_FALSE(logs.sink().has_prefix("error|")) << "no failure is logged for an ordinary close";
    EXPECT_EQ(logs.sink().count("info|WebSocket reader task ending"), 1);
}

// Pings that arrive while the incoming queue is full wait in a bounded backlog: past it
// the reader gives up on the connection instead of growing.
TEST_F(WebSocketTest, ControlFrameFloodWhileTheQueueIsFullClosesTheConnection) {
    LogCapture logs;
    auto counts = run_co(io, [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
        auto pr = co_await open_pair();
        auto& server = *pr.server;
        auto conn = WebSocketConnection::spawn(std::move(*pr.client));
        server.binary(true);
        // Nothing receives from the incoming queue until the flood is over, so these messages fill
        // it to exactly its capacity.
        for (std::size_t i = 0; i < kWebSocketQueueCapacity; ++i)
            co_await server.async_write(asio::buffer(std::string("x")), asio::use_awaitable);
        // Goes 50 past the limit: with the 256 named in the log line below, 306 pings are sent and
        // 256 are expected to come out.
        for (std::size_t i = 0; i < kControlBacklogLimit + 50; ++i)
            co_await server.async_ping(beast::websocket::ping_data("p"), asio::use_awaitable);
        co_await server.async_write(asio::buffer(std::string("last")), asio::use_awaitable);
        std::size_t binaries = 0, pings = 0;
        // Draining starts only now. What was queued before the reader gave up is still handed out,
        // and then the empty value ends the loop. Each comparison adds 0 or 1.
        while (auto m = co_await conn.incoming.receive()) {
            binaries += m->kind == WebSocketMessage::Kind::Binary;
            pings += m->kind == WebSocketMessage::Kind::Ping;
        }
        co_await WebSocketConnection::shutdown(std::move(conn.task_part));
        co_return std::make_pair(binaries, pings);
    }());
    // Had "last" been delivered, this count would be one above the capacity.
    EXPECT_EQ(counts.first, kWebSocketQueueCapacity) << "the message after the flood is not delivered";
    EXPECT_EQ(counts.second, kControlBacklogLimit);
    EXPECT_TRUE(logs.sink().has_prefix("error|WebSocket receive error: more than 256 control frames"));
}

TEST_F(WebSocketTest, PeerResetEndsReaderThenSendsFail) {
    LogCapture logs;
    auto st = run_co(io, [&]() -> asio::awaitable<Status> {
        auto pr = co_await open_pair();
        auto& server = *pr.server;
        auto conn = WebSocketConnection::spawn(std::move(*pr.client));
        auto& sock = beast::get_lowest_layer(server).socket();
        // Lingering with a timeout of zero makes close() reset the connection instead of ending it
        // in order. Closing the lowest-layer socket also bypasses the WebSocket closing handshake.
        sock.set_option(asio::socket_base::linger(true, 0));
        sock.close();
        auto after_reset = co_await conn.incoming.receive();
        EXPECT_FALSE(after_reset.has_value());
        // The writer learns of the broken connection from its next write.
        for (int i = 0; i < 50; ++i) {
            std::vector<std::uint8_t> one(1, 1);
            WebSocketMessage one_msg = WebSocketMessage::binary(one);
            auto s = co_await WebSocketConnection::send(conn.outgoing, std::move(one_msg));
            // The first sends may succeed, since they only reach the queue. Once the writer has
            // failed on the broken socket, send() reports it and the loop stops; 50 rounds of 20
            // ms allow it about a second.
            if (!s) co_return s;
            asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        // Reached when no send failed; the good Status then trips the assertion below.
        co_return Status{};
    }());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "WebSocket sender closed");
    // The peer gone is routine teardown: DEBUG, not ERROR.
    EXPECT_TRUE(logs.sink().has_prefix("debug|WebSocket receive error: "));
    EXPECT_TRUE(logs.sink().has_prefix("debug|WebSocket send error: "));
    EXPECT_FALSE(logs.sink().has_prefix("error|"));
}

TEST_F(WebSocketTest, SizeLimitsEndTheReader) {
    struct Case { const char* name; std::vector<std::uint64_t> fragments; };
    // Each fragment a frame of its own; the last one trips a limit.
    const Case cases[] = {
        {"frame above 16 MiB", {kMaxIncomingFrame + 1}},
        {"message above 64 MiB in frames of 16 MiB", {kMaxIncomingFrame, kMaxIncomingFrame, kMaxIncomingFrame,
                                                      kMaxIncomingFrame, 1}},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        bool ended = run_co(io, [&]() -> asio::awaitable<bool> {
            auto pr = co_await open_pair();
        auto& server = *pr.server;
            auto conn = WebSocketConnection::spawn(std::move(*pr.client));
            auto& sock = beast::get_lowest_layer(server).socket();
            // One block of zeros serves as payload for all fragments, so the large message is not
            // built in memory on the sending side.
            std::vector<std::uint8_t> zeros(kMaxIncomingFrame, 0);
            for (std::size_t i = 0; i < c.fragments.size(); ++i) {
                std::uint64_t len = c.fragments[i];
                bool first = i == 0, last = i + 1 == c.fragments.size();
                // The first byte combines the final-fragment bit with the opcode, binary on the
                // first fragment and continuation afterwards. A single fragment gives 0x82; five
                // give 0x02, 0x00, 0x00, 0x00, 0x80. The frames are written by hand to the raw
                // socket, past the Beast server, to control exactly how the message is split.
                std::vector<std::uint8_t> hdr{std::uint8_t((last ? 0x80 : 0) | (first ? 0x2 : 0x0)), 127};
                for (int k = 7; k >= 0; --k) hdr.push_back(std::uint8_t(len >> (8 * k)));
                co_await asio::async_write(sock, asio::buffer(hdr), asio::use_awaitable);
                // The last fragment is sent as a header without payload, so the reader has to give
                // up on the strength of the header alone.
                if (len <= kMaxIncomingFrame && !last)
                    co_await asio::async_write(sock, asio::buffer(zeros.data(), len), asio::use_awaitable);
            }
            // A client that refuses a message also closes; answering at once keeps the
            // test fast.
            std::vector<std::uint8_t> close_reply{0x88, 0x02, 0x03, 0xF1};
            (void)co_await asio::async_write(sock, asio::buffer(close_reply), asio::as_tuple(asio::use_awaitable));
            // No fragment sequence was ever completed, so the very first receive must already
            // report the end; a partial message coming out would make the test fail.
            auto m = co_await conn.incoming.receive();
            co_await WebSocketConnection::shutdown(std::move(conn.task_part));
            co_return !m.has_value();
        }(), std::chrono::seconds(60));
        EXPECT_TRUE(ended) << c.name;
        EXPECT_TRUE(logs.sink().has_prefix("error|WebSocket receive error: ")) << c.name;
    }
}

TEST_F(WebSocketTest, ReleasingTheTaskPartClosesTheConnection) {
    LogCapture logs;
    auto ec = run_co(io, [&]() -> asio::awaitable<boost::system::error_code> {
        auto pr = co_await open_pair();
        auto& server = *pr.server;
        {
            auto conn = WebSocketConnection::spawn(std::move(*pr.client));
            // Assigning an empty value destroys the old task part without a call to shutdown().
            // Releasing it must be enough for the server to see the connection end.
            conn.task_part = WebSocketTasks{};
        }
        beast::flat_buffer b;
        auto [e, n] = co_await server.async_read(b, asio::as_tuple(asio::use_awaitable));
        (void)n;
        co_return e;
    }());
    // Which error arrives depends on how far the teardown got, so several are accepted. A read
    // that succeeded would carry an empty error code, which matches none of them.
    EXPECT_TRUE(ec == beast::error::timeout || ec == asio::error::eof || ec == beast::websocket::error::closed ||
                ec == asio::error::connection_reset)
        << ec.message();
}

// The ping task alone, with an injected schedule whose sleeps end when the test says.
TEST(WebSocketPing, ScheduleFullQueueAndClosedQueue) {
    LogCapture logs;
    asio::io_context io;
    // The test keeps its own hold on the queue state, so it can look into the queue and close it
    // while the ping task uses the same one.
    auto st = std::make_shared<OutgoingSender::State>(io.get_executor());
    // Each value put into this channel ends one sleep, replacing the passage of time.
    auto ticks = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(io, 16);
    std::vector<std::pair<long, long>> draws;
    PingSchedule sched;
    // Records the bounds of each request in milliseconds and returns the lower one, so the draws
    // are predictable.
    sched.draw = [&](std::chrono::milliseconds lo, std::chrono::milliseconds hi) {
        draws.emplace_back(lo.count(), hi.count());
        return lo;
    };
    sched.sleep = [ticks](std::chrono::milliseconds) -> asio::awaitable<void> {
        (void)co_await ticks->async_receive(asio::as_tuple(asio::use_awaitable));
    };
    ShutdownSender sd;
    bool done = false;
    asio::co_spawn(io, detail::ping_task(OutgoingSender(st), sd.subscribe(), sched),
                   [&](std::exception_ptr) { done = true; });
    // poll() runs whatever is ready and returns without blocking, so the task advances to its next
    // sleep without any real waiting.
    auto settle = [&] { for (int i = 0; i < 20; ++i) io.poll(); };
    settle();
    EXPECT_FALSE(st->q.try_receive().has_value()) << "nothing before the first delay";
    ASSERT_EQ(draws.size(), 1u);
    // The first delay is drawn from 5 to 8 seconds, before anything is sent; after the ping the
    // next one comes from 8 to 14 seconds.
    EXPECT_EQ(draws[0], std::make_pair(5000L, 8000L));

    ASSERT_TRUE(ticks->try_send(boost::system::error_code{}));
    settle();
    EXPECT_TRUE(logs.sink().has("trace|WebSocket ping sent"));
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[1], std::make_pair(8000L, 14000L));

    // Keep the queue full: the next attempts are skipped, nothing more is queued.
    OutgoingSender filler(st);
    // Sends through the shared state until the queue stops accepting. Nobody drains it, so the
    // ping sent above still takes up one of its places.
    while (filler.try_send(WebSocketMessage::binary({})) == OutgoingSender::TrySend::Queued) {}
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ticks->try_send(boost::system::error_code{}));
        settle();
    }
    // Two ticks, two skips: a full queue costs a ping but does not stop the task, unlike the
    // closed queue further down, which ends it.
    EXPECT_EQ(logs.sink().count("trace|WebSocket channel full, skipping ping"), 2);
    EXPECT_EQ(logs.sink().count("trace|WebSocket ping sent"), 1);

    st->q.close();  // the writer has ended
    ASSERT_TRUE(ticks->try_send(boost::system::error_code{}));
    settle();
    EXPECT_TRUE(done);
    EXPECT_TRUE(logs.sink().has("debug|Ping sender closed, stopping ping task"));
    EXPECT_TRUE(logs.sink().has("info|WebSocket ping task ending"));
}

// The real draws vary, so many rounds are checked against the bounds rather than against fixed
// values; both ends of each range count as inside.
TEST(WebSocketPing, RealScheduleDrawsInsideTheBounds) {
    auto s = PingSchedule::real();
    for (int i = 0; i < 2000; ++i) {
        auto a = s.draw(kFirstPingMin, kFirstPingMax);
        auto b = s.draw(kNextPingMin, kNextPingMax);
        ASSERT_TRUE(a >= kFirstPingMin && a <= kFirstPingMax);
        ASSERT_TRUE(b >= kNextPingMin && b <= kNextPingMax);
    }
}

}  // namespace
}  // namespace nolt::client
