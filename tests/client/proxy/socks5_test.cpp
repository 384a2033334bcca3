// The SOCKS5 exchange byte by byte: every reply the proxy writes, every refusal, the
// user name and password check, and the handshake's time limit.
#include "client/proxy/socks5.hpp"

#include "client/proxy/proxy_test_support.hpp"

#include <gtest/gtest.h>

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

struct Case {
    const char* name;
    Bytes from_client;
    bool auth;
    Bytes expect_reply;   // everything the proxy writes before closing
    std::string expect;   // the destination text, or the error's message
    bool ok;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Socks5Handshake : public ::testing::TestWithParam<Case> {};

TEST_P(Socks5Handshake, RepliesAndResult) {
    const Case& c = GetParam();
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
        Case{"version4_gets_nothing", {4, 1, 0}, false, {}, "Invalid SOCKS version: expected 5, got 4", false},
        Case{"ipv4_no_methods", cat({{5, 0}, ipv4_request()}), false, kNoAuthChosen, "192.168.1.10:80", true},
        Case{"only_userpass_offered_without_auth", cat({{5, 1, 2}, ipv4_request()}), false, kNoAuthChosen,
             "192.168.1.10:80", true},
        Case{"request_version_and_reserved_ignored", cat({{5, 1, 0}, ipv4_request(4, 9)}), false, kNoAuthChosen,
             "192.168.1.10:80", true},
        Case{"bind_refused", {5, 1, 0, 5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, false, cat({kNoAuthChosen, kCmdRefused}),
             "Only CONNECT command supported, got 2", false},
        Case{"udp_associate_refused", {5, 1, 0, 5, 3, 0, 1}, false, cat({kNoAuthChosen, kCmdRefused}),
             "Only CONNECT command supported, got 3", false},
        Case{"name", cat({{5, 1, 0}, name_request("example.com", 443)}), false, kNoAuthChosen, "example.com:443", true},
        Case{"empty_name", cat({{5, 1, 0}, name_request("", 80)}), false, kNoAuthChosen, ":80", true},
        Case{"invalid_utf8_name", cat({{5, 1, 0}, name_request("a\xff" "b", 80)}), false, kNoAuthChosen,
             "a\xEF\xBF\xBD" "b:80", true},
        Case{"ipv6_after_all_bytes", cat({{5, 1, 0}, {5, 1, 0, 4}, Bytes(16, 0), {1, 187}}), false,
             cat({kNoAuthChosen, kUnreachable}), "IPv6 address type not supported (server has no IPv6 upstream)",
             false},
        Case{"ipv6_short_gets_no_reply", cat({{5, 1, 0}, {5, 1, 0, 4}, Bytes(17, 0)}), false, kNoAuthChosen,
             "End of file", false},
        Case{"atyp0_at_once", {5, 1, 0, 5, 1, 0, 0}, false, cat({kNoAuthChosen, kAtypRefused}),
             "Invalid address type: 0", false},
        Case{"atyp5_at_once", {5, 1, 0, 5, 1, 0, 5}, false, cat({kNoAuthChosen, kAtypRefused}),
             "Invalid address type: 5", false},
        Case{"truncated_address", {5, 1, 0, 5, 1, 0, 1, 0xC0, 0xA8}, false, kNoAuthChosen, "End of file", false},
        Case{"auth_required_but_not_offered", cat({{5, 1, 0}, ipv4_request()}), true, {5, 0xFF},
             "No acceptable SOCKS5 authentication method offered", false},
        Case{"auth_right_pair", cat({{5, 2, 0, 2}, login("alice", "s3cret"), ipv4_request()}), true,
             {5, 2, 1, 0}, "192.168.1.10:80", true},
        Case{"auth_wrong_password", cat({{5, 1, 2}, login("alice", "s3creT"), ipv4_request()}), true,
             {5, 2, 1, 1}, "SOCKS5 authentication failed", false},
        Case{"auth_wrong_user", cat({{5, 1, 2}, login("alicE", "s3cret"), ipv4_request()}), true, {5, 2, 1, 1},
             "SOCKS5 authentication failed", false},
        Case{"auth_prefix_of_password", cat({{5, 1, 2}, login("alice", "s3cre"), ipv4_request()}), true,
             {5, 2, 1, 1}, "SOCKS5 authentication failed", false},
        Case{"auth_bad_subnegotiation_version", cat({{5, 1, 2}, login("alice", "s3cret", 5), ipv4_request()}), true,
             {5, 2, 1, 1}, "Invalid authentication version: expected 1, got 5", false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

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

}  // namespace
}  // namespace nolt::client
