#pragma once
// The HTTP proxy's reading of request heads and response heads, without any I/O: the
// request line, the header rules, the framing checks that keep a request from meaning one
// thing here and another upstream, the destination of a request, the head sent upstream,
// the Basic proxy credentials, and the fixed replies.
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::client::http {

// Bounds on what one request may make us hold.
struct Limits {
    std::size_t max_line = 8192;           // bytes of one head line, line end included
    std::size_t max_header_lines = 100;    // header lines of one head
    std::uint64_t max_body = 16u << 20;    // the most a request body may announce
};

// The replies the proxy writes itself; each is sent whole and the connection then closes
// (apart from the CONNECT success).
enum class Reply { BadRequest, Forbidden, ProxyAuthRequired, LengthRequired, TooLarge, NotImplemented, BadGateway };
std::string_view reply_bytes(Reply r);
inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// The line without every CR and LF at its end.
std::string_view strip_line_end(std::string_view line);
std::string ascii_lower(std::string_view s);

struct RequestLine {
    std::string method;
    std::string target;
    std::string version;
};
// Split at single spaces into three parts, the third keeping further spaces.
// Error: "Invalid HTTP request line: {}" (the line with any userinfo hidden).
Result<RequestLine> parse_request_line(std::string_view stripped);

// One request's head as the connection loop gathers it.
struct RequestHead {
    RequestLine line;
    std::vector<std::string> header_lines;  // line ends removed, as received
    std::uint64_t content_length = 0;
    bool content_length_seen = false;
    bool transfer_encoding_seen = false;
    bool chunked_last = false;  // the last coding named is chunked
    std::string proxy_authorization;
    std::string host_header;
    bool keep_alive = true;  // a Proxy-Connection header's say (true when there is none)
    bool proxy_connection_seen = false;
    // What the client's Connection headers name, as tokens in any letter case.
    bool connection_close = false;
    bool connection_keep_alive = false;
};

// Applies one non-empty, stripped header line; a refusal when the line makes the request
// ambiguous (no colon, white space before the colon, a folded continuation line, a bare CR
// inside it, a Content-Length that is not one number or disagrees with an earlier one) or
// too big.
std::optional<Reply> apply_header_line(RequestHead& head, std::string line, const Limits& limits);
// Whether the client's connection stays open for another request after this one: not when
// a Connection header names "close" or a Proxy-Connection header says anything but
// keep-alive; an HTTP/1.0 request only when one of them asks for keep-alive.
bool client_keeps_alive(const RequestHead& head);
// After the empty line: any Transfer-Encoding is refused (with a Content-Length beside it
// 400, chunked alone 411, another coding 501).
std::optional<Reply> check_framing(const RequestHead& head);

// Where a plain request goes.
struct Destination {
    std::string host;  // an IPv6 literal without its brackets
    std::uint16_t port = 80;
    std::string path;
    // "host:port", the host bracketed when it holds a ':'.
    std::string target() const;
};
// The absolute "http://" form wins over the Host header; userinfo is dropped from the
// authority. Error: "No host in request and no Host header".
Result<Destination> request_destination(std::string_view request_target, std::string_view host_header);
// host and port of an authority: userinfo dropped, "[v6]" unbracketed, port 80 when
// absent or not a 16-bit decimal number.
Destination split_authority(std::string_view authority);
// The text with the userinfo of an "http://user:pw@host" authority hidden, for logs.
std::string redact_userinfo(std::string_view text);

// The head sent upstream: request line with HTTP/1.1, the client's lines without the
// Proxy-Connection and Proxy-Authorization lines, "Connection: keep-alive" unless the
// client sent a Connection line, and the final empty line.
std::string build_upstream_request_head(std::string_view method, std::string_view path,
                                        const std::vector<std::string>& header_lines);

// True when the Proxy-Authorization value carries exactly these Basic credentials; the
// user name and the password are both compared in constant time.
bool check_proxy_auth(std::string_view value, std::string_view user, std::string_view password);

// The CONNECT target: the request target when it names a port, else with ":443"; a
// bracketed IPv6 literal stays bracketed.
std::string connect_target(std::string_view request_target);

// The status code of a status line ("HTTP/1.1 204 No Content" gives 204); nullopt when it
// has none.
std::optional<int> status_code(std::string_view status_line);

// What a response head says about its body.
struct ResponseHead {
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    bool connection_close = false;
};
void apply_response_header(ResponseHead& head, std::string_view stripped_line);

// A chunk-size line's size: trimmed, cut at ';', hexadecimal; unreadable text gives 0.
std::uint64_t chunk_size(std::string_view line);

}  // namespace nolt::client::http
