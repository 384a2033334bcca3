// The SOCKS5 exchange byte by byte: every reply the proxy writes, every refusal, the
// user name and password check, and the handshake's time limit; what a connection logs.
#include "client/proxy/socks5.hpp"

#include "support/proxy_fakes.hpp"
#include "support/proxy_test_support.hpp"
#include "common/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <functional>
#include <regex>
#include <sstream>

namespace nolt::client {
namespace {

using testing::cat;
using testing::SocketPair;
using tcp = asio::ip::tcp;
using testing::text_bytes;
using Bytes = std::vector<std::uint8_t>;

const Bytes kNoAuthChosen{5, 0};
const Bytes kSuccess(kSocks5Success.begin(), kSocks5Success.end());
const Bytes kCmdRefused(kSocks5CommandNotSupported.begin(), kSocks5CommandNotSupported.end());
const Bytes kUnreachable(kSocks5NetworkUnreachable.begin(), kSocks5NetworkUnreachable.end());
const Bytes kAtypRefused(kSocks5AddressNotSupported.begin(), kSocks5AddressNotSupported.end());

Bytes ipv4_request(std::uint8_t ver = 5, std::uint8_t rsv = 0) { return {ver, 1, rsv, 1, 0xC0, 0xA8, 1, 10, 0, 80}; }

Bytes name_request(std::string_view name, std::uint16_t port) {
    Bytes r{5, 1, 0, 3, static_cast<std::uint8_t>(name.size())};
    r.insert(r.end(), name.begin(), name.end());
    r.push_back(static_cast<std::uint8_t>(port >> 8));
    r.push_back(static_cast<std::uint8_t>(port & 0xff));
    return r;
}

Bytes login(std::string_view user, std::string_view pass, std::uint8_t version = 1) {
    Bytes r{version, static_cast<std::uint8_t>(user.size())};
    r.insert(r.end(), user.begin(), user.end());
    r.push_back(static_cast<std::uint8_t>(pass.size()));
    r.insert(r.end(), pass.begin(), pass.end());
    return r;
}

struct HandshakeCase {
    const char* name;
    Bytes from_client;
    bool auth;
    Bytes expect_reply;   // everything the proxy writes before closing
    std::string expect;   // the destination text, or the error's message
    bool ok;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class Socks5Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Socks5Handshake, RepliesAndResult) {
    const HandshakeCase& c = GetParam();
    Runtime rt(2, 1);
    SocketPair pair(rt);
    pair.send(c.from_client);
    pair.client.shutdown(tcp::socket::shutdown_send);
    const Socks5Credentials creds{"alice", "s3cret"};
    auto result = rt.block_on([](tcp::socket& s, const Socks5Credentials* cr) -> awaitable<Result<std::string>> {
        auto r = co_await socks5_handshake(s, cr);
        s.close();
        co_return r;
    }(pair.proxy, c.auth ? &creds : nullptr));
    EXPECT_EQ(pair.read_to_end(), c.expect_reply);
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? *result : result.error().message());
    EXPECT_EQ(result.ok() ? *result : result.error().message(), c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Exchange, Socks5Handshake,
    ::testing::Values(
        HandshakeCase{"version4_gets_nothing", {4, 1, 0}, false, {}, "Invalid SOCKS version: expected 5, got 4", false},
        HandshakeCase{"ipv4_no_methods", cat({{5, 0}, ipv4_request()}), false, kNoAuthChosen, "192.168.1.10:80", true},
        HandshakeCase{"only_userpass_offered_without_auth", cat({{5, 1, 2}, ipv4_request()}), false, kNoAuthChosen,
             "192.168.1.10:80", true},
        HandshakeCase{"request_version_and_reserved_ignored", cat({{5, 1, 0}, ipv4_request(4, 9)}), false, kNoAuthChosen,
             "192.168.1.10:80", true},
        HandshakeCase{"bind_refused", {5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, false, cat({kNoAuthChosen, kCmdRefused}),
             "Only CONNECT command supported, got 2", false},
        HandshakeCase{"udp_associate_refused", {5, 1, 0, 5, 3, 0, 1}, false, cat({kNoAuthChosen, kCmdRefused}),
             "Only CONNECT command supported, got 3", false},
        HandshakeCase{"name", cat({{5, 1, 0}, name_request("example.com", 443)}), false, kNoAuthChosen, "example.com:443", true},
        HandshakeCase{"empty_name", cat({{5, 1, 0}, name_request("", 80)}), false, kNoAuthChosen, ":80", true},
        HandshakeCase{"invalid_utf8_name", cat({{5, 1, 0}, name_request("a\xff" "b", 80)}), false, kNoAuthChosen,
             "a\xEF\xBF\xBD" "b:80", true},
        HandshakeCase{"ipv6_after_all_bytes", cat({{5, 1, 0}, {5, 1, 0, 4}, Bytes(16, 0), {1, 187}}), false,
             cat({kNoAuthChosen, kUnreachable}), "IPv6 address type not supported (server has no IPv6 upstream)",
             false},
        HandshakeCase{"ipv6_short_gets_no_reply", cat({{5, 1, 0}, {5, 1, 0, 4}, Bytes(17, 0)}), false, kNoAuthChosen,
             "End of file", false},
        HandshakeCase{"atyp0_at_once", {5, 1, 0, 5, 1, 0, 0}, false, cat({kNoAuthChosen, kAtypRefused}),
             "Invalid address type: 0", false},
        HandshakeCase{"atyp5_at_once", {5, 1, 0, 5, 1, 0, 5}, false, cat({kNoAuthChosen, kAtypRefused}),
             "Invalid address type: 5", false},
        HandshakeCase{"truncated_address", {5, 1, 0, 5, 1, 0, 1, 0xC0, 0xA8}, false, kNoAuthChosen, "End of file", false},
        HandshakeCase{"auth_required_but_not_offered", cat({{5, 1, 0}, ipv4_request()}), true, {5, 0xFF},
             "No acceptable SOCKS5 authentication method offered", false},
        HandshakeCase{"auth_right_pair", cat({{5, 2, 0, 2}, login("alice", "s3cret"), ipv4_request()}), true,
             {5, 2, 1, 0}, "192.168.1.10:80", true},
        HandshakeCase{"auth_wrong_password", cat({{5, 1, 2}, login("alice", "s3creT"), ipv4_request()}), true,
             {5, 2, 1, 1}, "SOCKS5 authentication failed", false},
        HandshakeCase{"auth_wrong_user", cat({{5, 1, 2}, login("alicE", "s3cret"), ipv4_request()}), true, {5, 2, 1, 1},
             "SOCKS5 authentication failed", false},
        HandshakeCase{"auth_prefix_of_password", cat({{5, 1, 2}, login("alice", "s3cre"), ipv4_request()}), true,
             {5, 2, 1, 1}, "SOCKS5 authentication failed", false},
        HandshakeCase{"auth_bad_subnegotiation_version", cat({{5, 1, 2}, login("alice", "s3cret", 5), ipv4_request()}), true,
             {5, 2, 1, 1}, "Invalid authentication version: expected 1, got 5", false}),
    [](const ::testing::TestParamInfo<HandshakeCase>& i) { return std::string(i.param.name); });

TEST(Socks5Credentials, PresentOnlyWhenEnabledUnsetKeysEmpty) {
    Socks5Config section;
    section.auth_username = "u";
    section.auth_password = "p";
    EXPECT_FALSE(socks5_credentials(section).has_value());
    section.auth_enabled = true;
    auto c = socks5_credentials(section);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->username, "u");
    EXPECT_EQ(c->password, "p");
    section.auth_username.reset();
    section.auth_password.reset();
    c = socks5_credentials(section);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->username, "");
    EXPECT_EQ(c->password, "");
}

TEST(Socks5Connection, SilentClientTimesOutWithNothingWritten) {
    Runtime rt(2, 1);
    SocketPair pair(rt);
    auto result = rt.block_on(handle_socks5_connection(std::move(pair.proxy),
                                                       tcp::endpoint(asio::ip::address_v4::loopback(), 1),
                                                       ProxyContext{}, nullptr, std::chrono::milliseconds(50)));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "SOCKS5 handshake timed out (30s)");
    EXPECT_TRUE(pair.read_to_end().empty());
}

// Every line logged through the console formatter while alive, at TRACE; the level of a
// line is at a fixed column after the time.
class ConsoleCapture {
public:
    ConsoleCapture() : previous_(spdlog::default_logger()) {
        spdlog::set_default_logger(log::make_console_logger(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_),
                                                            log::Style{false, false, false}, log::Level::trace));
    }
    ~ConsoleCapture() { spdlog::set_default_logger(previous_); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(out_.str());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    static std::string level_of(const std::string& line) { return line.size() > 33 ? line.substr(28, 5) : ""; }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> previous_;
};

const tcp::endpoint kPeer(asio::ip::address_v4::loopback(), 1);

// A name with CR/LF, an escape sequence and a NUL, through the handshake and the routing
// to the block list's INFO line: every line it reaches is one line, escaped.
TEST(Socks5Connection, NameFromTheClientCannotForgeLogLines) {
    using namespace std::string_literals;
    Runtime rt(2, 1);
    SocketPair pair(rt);
    pair.send(cat({{5, 1, 0}, name_request("x\r\n2099-01-01 ERROR FORGED-LINE\x1b[2J\0.ads.test"s, 443)}));
    ProxyContext ctx;
    ctx.split_tunnel = nolt::testing::fake_engine(false);
    std::vector<std::string> lines;
    {
        ConsoleCapture log;
        rt.block_on(socks5_connection_task(std::move(pair.proxy), kPeer, std::move(ctx), nullptr));
        lines = log.lines();
    }
    const std::string shown = "x\\x0d\\x0a2099-01-01 ERROR FORGED-LINE\\x1b[2J\\x00.ads.test:443";
    const std::regex event(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) .*)");
    for (const auto& l : lines) {
        EXPECT_TRUE(std::regex_match(l, event)) << "a line that is no event of its own: " << l;
        EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    }
    auto logged = [&](const std::string& tail) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(tail); });
    };
    EXPECT_TRUE(logged("DEBUG SOCKS5 target: " + shown));
    EXPECT_TRUE(logged(" INFO Blocking ad/tracker: " + shown));
}

// A port probe (connect, then close or reset) is the client's business: nothing above
// DEBUG. A client that breaks the protocol still gets its ERROR.
TEST(Socks5Connection, PeersEndIsDebugBrokenProtocolIsError) {
    struct HandshakeCase {
        const char* name;
        std::function<void(tcp::socket&)> client;
        std::string level;
        std::string why;
    };
    const HandshakeCase cases[] = {
        {"closed", [](tcp::socket& c) { c.close(); }, "DEBUG", "End of file"},
        {"reset",
         [](tcp::socket& c) {
             c.set_option(asio::socket_base::linger(true, 0));
             c.close();
         },
         "DEBUG", "Connection reset by peer"},
        {"greeting then closed",
         [](tcp::socket& c) {
             asio::write(c, asio::buffer(Bytes{5, 1}));
             c.close();
         },
         "DEBUG", "End of file"},
        {"wrong version",
         [](tcp::socket& c) {
             asio::write(c, asio::buffer(Bytes{4, 1, 0}));
             c.shutdown(tcp::socket::shutdown_send);
         },
         "ERROR", "Invalid SOCKS version: expected 5, got 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt(2, 1);
        SocketPair pair(rt);
        c.client(pair.client);
        std::vector<std::string> lines;
        {
            ConsoleCapture log;
            rt.block_on(socks5_connection_task(std::move(pair.proxy), kPeer, ProxyContext{}, nullptr));
            lines = log.lines();
        }
        const std::string expected = c.level + " SOCKS5 connection error from 127.0.0.1:1: " + c.why;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(expected); }), 1)
            << fmt::format("{}", fmt::join(lines, "\n"));
        for (const auto& l : lines) {
            const std::string level = ConsoleCapture::level_of(l);
            if (l.ends_with(expected)) continue;
            EXPECT_TRUE(level == "DEBUG" || level == "TRACE") << l;
        }
    }
}

}  // namespace
}  // namespace nolt::client
