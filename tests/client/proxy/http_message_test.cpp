// The HTTP proxy's reading of heads, without sockets: request lines, header rules and
// refusals, destinations, the upstream head, Basic credentials and response framing.
#include "client/proxy/http_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nolt::client::http {
namespace {

TEST(HttpMessage, FixedRepliesAreExact) {
    EXPECT_EQ(reply_bytes(Reply::Forbidden), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply_bytes(Reply::Forbidden).size(), 64u);
    EXPECT_EQ(reply_bytes(Reply::ProxyAuthRequired),
              "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"nolt\"\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(reply_bytes(Reply::ProxyAuthRequired).size(), 105u);
    EXPECT_EQ(kConnectEstablished.size(), 39u);
}

TEST(HttpMessage, RequestLineSplitsAtSingleSpaces) {
    auto l = parse_request_line("GET  http://a/ HTTP/1.1");
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->method, "GET");
    EXPECT_EQ(l->target, "");
    EXPECT_EQ(l->version, "http://a/ HTTP/1.1");

    auto two = parse_request_line("GET /");
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.error().message(), "Invalid HTTP request line: GET /");
    // The error carries the line, so it must not carry a password in it.
    EXPECT_EQ(parse_request_line("GET http://u:secret@h/").error().message(),
              "Invalid HTTP request line: GET http://***@h/");
}

struct HeaderCase {
    std::vector<std::string> lines;
    std::optional<Reply> refusal;  // from the lines or the framing check
    std::uint64_t content_length = 0;
};

TEST(HttpMessage, HeaderRulesAndFramingRefusals) {
    const std::vector<HeaderCase> cases = {
        {{"Content-Length:  12 "}, std::nullopt, 12},
        {{"content-length: 5", "CONTENT-LENGTH: 5"}, std::nullopt, 5},
        {{"Content-Length: 5", "Content-Length: 6"}, Reply::BadRequest},
        {{"Content-Length: 5a"}, Reply::BadRequest},
        {{"Content-Length: -1"}, Reply::BadRequest},
        {{"Content-Length: +5"}, Reply::BadRequest},
        {{"Content-Length: 5, 5"}, Reply::BadRequest},
        {{"Content-Length:"}, Reply::BadRequest},
        {{"Content-Length: 99999999999999999999999"}, Reply::TooLarge},
        {{"Content-Length: 1025"}, Reply::TooLarge},
        {{"Content-Length: 1024"}, std::nullopt, 1024},
        {{"Transfer-Encoding: chunked"}, Reply::LengthRequired},
        {{"Transfer-Encoding: gzip, chunked"}, Reply::LengthRequired},
        {{"Transfer-Encoding: gzip"}, Reply::NotImplemented},
        {{"Transfer-Encoding: chunked", "Content-Length: 3"}, Reply::BadRequest},
        {{"Content-Length: 3", "transfer-encoding: identity"}, Reply::BadRequest},
        {{"Content-Length : 3"}, Reply::BadRequest},
        {{"Transfer-Encoding\t: chunked"}, Reply::BadRequest},
        {{"Host: a", " folded"}, Reply::BadRequest},
        {{"no colon here"}, Reply::BadRequest},
        {{": empty name"}, Reply::BadRequest},
        // A bare CR anywhere inside the line, in the value or the name.
        {{"X-A: one\rX-B: two"}, Reply::BadRequest},
        {{"X-A: one\r"}, Reply::BadRequest},
        {{"X\r-A: one"}, Reply::BadRequest},
        {{"Content-Length: 3\r"}, Reply::BadRequest},
        {{"A: 1", "B: 2", "C: 3", "D: 4"}, std::nullopt},
        {{"A: 1", "B: 2", "C: 3", "D: 4", "E: 5"}, Reply::TooLarge},
    };
    Limits limits;
    limits.max_body = 1024;
    limits.max_header_lines = 4;
    for (const auto& c : cases) {
        RequestHead head;
        std::optional<Reply> got;
        for (const auto& l : c.lines)
            if (!got) got = apply_header_line(head, l, limits);
        if (!got) got = check_framing(head);
        EXPECT_EQ(got, c.refusal) << c.lines.front();
        if (!c.refusal) {
            EXPECT_EQ(head.content_length, c.content_length) << c.lines.front();
        }
    }
}

TEST(HttpMessage, HeaderValuesKeptAndKeepAliveFlag) {
    Limits limits;
    RequestHead head;
    for (std::string l : {"HOST: example.com:8080", "Proxy-Authorization:  Basic eA== ", "X-Other: y"})
        ASSERT_FALSE(apply_header_line(head, l, limits));
    EXPECT_EQ(head.host_header, "example.com:8080");
    EXPECT_EQ(head.proxy_authorization, "Basic eA==");
    EXPECT_TRUE(head.keep_alive);
    EXPECT_EQ(head.header_lines.size(), 3u);
    ASSERT_FALSE(apply_header_line(head, "Proxy-Connection: close", limits));
    EXPECT_FALSE(head.keep_alive);
    ASSERT_FALSE(apply_header_line(head, "proxy-connection: Keep-Alive", limits));
    EXPECT_TRUE(head.keep_alive);
    ASSERT_FALSE(apply_header_line(head, "Connection: close", limits));
    EXPECT_TRUE(head.keep_alive);
}

TEST(HttpMessage, ClientKeepsAliveUnlessItAsksToClose) {
    struct Case {
        std::string version;
        std::vector<std::string> lines;
        bool keeps;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1", {}, true},
        {"HTTP/1.1", {"Connection: close"}, false},
        {"HTTP/1.1", {"connection: Keep-Alive, CLOSE"}, false},
        {"HTTP/1.1", {"Connection: x-close, upgrade"}, true},
        {"HTTP/1.1", {"Connection: keep-alive", "Connection: close"}, false},
        {"HTTP/1.1", {"Proxy-Connection: close"}, false},
        {"HTTP/1.1", {"Proxy-Connection: keep-alive", "Connection: close"}, false},
        {"HTTP/1.0", {}, false},
        {"HTTP/1.0", {"Connection: keep-alive"}, true},
        {"HTTP/1.0", {"Proxy-Connection: Keep-Alive"}, true},
        {"HTTP/1.0", {"Connection: keep-alive", "Proxy-Connection: close"}, false},
    };
    for (const auto& c : cases) {
        RequestHead head;
        head.line = {"GET", "http://h/", c.version};
        for (const auto& l : c.lines) ASSERT_FALSE(apply_header_line(head, l, Limits{}));
        EXPECT_EQ(client_keeps_alive(head), c.keeps) << c.version << " " << ::testing::PrintToString(c.lines);
    }
}

struct DestCase {
    std::string target, host_header;
    std::string host;
    std::uint16_t port;
    std::string path;
};

TEST(HttpMessage, Destinations) {
    const std::vector<DestCase> cases = {
        {"http://example.com", "other", "example.com", 80, "/"},
        {"http://example.com:8080/a?b", "", "example.com", 8080, "/a?b"},
        {"http://example.com?x/y", "", "example.com?x", 80, "/y"},
        {"http://h:/", "", "h", 80, "/"},
        {"http://h:65536/", "", "h", 80, "/"},
        {"http://h:8x/", "", "h", 80, "/"},
        {"http://user:pw@h:81/p", "", "h", 81, "/p"},
        {"http://a@b@h/p", "", "h", 80, "/p"},
        {"http://[::1]:8080/v6", "", "::1", 8080, "/v6"},
        {"http://[2001:db8::1]/", "", "2001:db8::1", 80, "/"},
        {"HTTP://example.com/", "h2:99", "h2", 99, "HTTP://example.com/"},
        {"/index.html", "[::1]:81", "::1", 81, "/index.html"},
        {"*", "h", "h", 80, "*"},
    };
    for (const auto& c : cases) {
        auto d = request_destination(c.target, c.host_header);
        ASSERT_TRUE(d.ok()) << c.target;
        EXPECT_EQ(d->host, c.host) << c.target;
        EXPECT_EQ(d->port, c.port) << c.target;
        EXPECT_EQ(d->path, c.path) << c.target;
    }
    EXPECT_EQ(request_destination("/", "").error().message(), "No host in request and no Host header");
    EXPECT_EQ(request_destination("http://[::1]:81/", "")->target(), "[::1]:81");
    EXPECT_EQ(request_destination("http://h/", "")->target(), "h:80");
}

TEST(HttpMessage, UserinfoRedactedInLogText) {
    EXPECT_EQ(redact_userinfo("GET http://user:pass@h:1/x HTTP/1.1"), "GET http://***@h:1/x HTTP/1.1");
    EXPECT_EQ(redact_userinfo("http://a:b@c"), "http://***@c");
    EXPECT_EQ(redact_userinfo("GET http://h/x?u=a@b HTTP/1.1"), "GET http://h/x?u=a@b HTTP/1.1");
    EXPECT_EQ(redact_userinfo("GET /x HTTP/1.1"), "GET /x HTTP/1.1");
}

TEST(HttpMessage, UpstreamHead) {
    EXPECT_EQ(build_upstream_request_head("GET", "/p",
                                          {"Host: h", "PROXY-CONNECTION: keep-alive", "proxy-authorization: Basic x",
                                           "Proxy-Connection : x", "Accept: */*"}),
              "GET /p HTTP/1.1\r\nHost: h\r\nProxy-Connection : x\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(build_upstream_request_head("POST", "/", {"connection: close", "Content-Length: 2"}),
              "POST / HTTP/1.1\r\nconnection: close\r\nContent-Length: 2\r\n\r\n");
}

TEST(HttpMessage, BasicCredentials) {
    // "user:pa:ss" and friends, in standard Base64.
    EXPECT_TRUE(check_proxy_auth("Basic dXNlcjpwYTpzcw==", "user", "pa:ss"));
    EXPECT_FALSE(check_proxy_auth("Basic dXNlcjpwYTpzcw==", "user", "pa:sS"));
    EXPECT_FALSE(check_proxy_auth("Basic dXNlcjpwYTpzcw==", "usex", "pa:ss"));
    EXPECT_FALSE(check_proxy_auth("Basic dXNlcjpwYTpzcw==", "user", "pa:s"));
    EXPECT_FALSE(check_proxy_auth("basic dXNlcjpwYTpzcw==", "user", "pa:ss"));
    EXPECT_FALSE(check_proxy_auth("Basic  dXNlcjpwYTpzcw==", "user", "pa:ss"));
    EXPECT_FALSE(check_proxy_auth("Basic dXNlcjpwYTpzcw", "user", "pa:ss"));
    EXPECT_FALSE(check_proxy_auth("", "", ""));
    EXPECT_FALSE(check_proxy_auth("Basic dXNlcg==", "user", ""));       // "user": no colon
    EXPECT_FALSE(check_proxy_auth("Basic /w==", "", ""));               // not UTF-8
    EXPECT_TRUE(check_proxy_auth("Basic Og==", "", ""));                 // ":"
}

TEST(HttpMessage, ConnectTargets) {
    EXPECT_EQ(connect_target("example.com"), "example.com:443");
    EXPECT_EQ(connect_target("example.com:8443"), "example.com:8443");
    EXPECT_EQ(connect_target("[::1]"), "[::1]:443");
    EXPECT_EQ(connect_target("[::1]:8443"), "[::1]:8443");
}

TEST(HttpMessage, ResponseHeadAndChunkSizes) {
    EXPECT_EQ(status_code("HTTP/1.1 204 No Content\r\n"), 204);
    EXPECT_EQ(status_code("HTTP/1.1 100\r\n"), 100);
    EXPECT_EQ(status_code("HTTP/1.1 2000 x"), std::nullopt);
    EXPECT_EQ(status_code("garbage"), std::nullopt);

    ResponseHead rh;
    apply_response_header(rh, "Content-Length: 10");
    apply_response_header(rh, "Transfer-Encoding: gzip, Chunked");
    apply_response_header(rh, "Connection: Close");
    EXPECT_EQ(rh.content_length, 10u);
    EXPECT_TRUE(rh.chunked);
    EXPECT_TRUE(rh.connection_close);
    apply_response_header(rh, "content-length: x");
    EXPECT_EQ(rh.content_length, std::nullopt);

    EXPECT_EQ(chunk_size("1a\r\n"), 26u);
    EXPECT_EQ(chunk_size(" 1A;ext=1\r\n"), 26u);
    EXPECT_EQ(chunk_size("1a ;x\r\n"), 0u);
    EXPECT_EQ(chunk_size("zz\r\n"), 0u);
    EXPECT_EQ(chunk_size("0\r\n"), 0u);
}

}  // namespace
}  // namespace nolt::client::http
