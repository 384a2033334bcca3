#include "client/proxy/http_message.hpp"

#include "common/codec.hpp"
#include "common/secret.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace nolt::client::http {

namespace {

constexpr std::string_view kHttpScheme = "http://";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The text after the line's first ':', trimmed.
std::string_view header_value(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return trim_unicode_whitespace(line.substr(colon + 1));
}

// A decimal number of digits only.
std::optional<std::uint64_t> digits_value(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return v;
}

// A 16-bit decimal port, an optional '+' before the digits.
std::optional<std::uint16_t> port_value(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    auto v = digits_value(text);
    if (!v || *v > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

// The authority of an "http://" target and the position where its path starts.
std::pair<std::string_view, std::string_view> split_absolute(std::string_view after_scheme) {
    auto slash = after_scheme.find('/');
    if (slash == std::string_view::npos) return {after_scheme, {}};
    return {after_scheme.substr(0, slash), after_scheme.substr(slash + 1)};
}

std::string_view without_userinfo(std::string_view authority) {
    auto at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

}  // namespace

std::string_view reply_bytes(Reply r) {
    switch (r) {
    case Reply::BadRequest:
        return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case Reply::Forbidden:
        return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case Reply::ProxyAuthRequired:
        return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"nolt\"\r\n"
               "Connection: close\r\n\r\n";
    case Reply::LengthRequired:
        return "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case Reply::TooLarge:
        return "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case Reply::NotImplemented:
        return "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    case Reply::BadGateway:
        return "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    return {};
}

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Result<RequestLine> parse_request_line(std::string_view stripped) {
    auto first = stripped.find(' ');
    if (first != std::string_view::npos) {
        auto second = stripped.find(' ', first + 1);
        if (second != std::string_view::npos)
            return RequestLine{std::string(stripped.substr(0, first)),
                               std::string(stripped.substr(first + 1, second - first - 1)),
                               std::string(stripped.substr(second + 1))};
    }
    return fail(make_error("Invalid HTTP request line: {}", redact_userinfo(stripped)));
}

std::optional<Reply> apply_header_line(RequestHead& head, std::string line, const Limits& limits) {
    if (head.header_lines.size() >= limits.max_header_lines) return Reply::TooLarge;
    // A folded continuation, a line without a name, or a name with white space before its
    // colon may be read by the destination as a header this proxy never saw.
    if (line.front() == ' ' || line.front() == '\t') return Reply::BadRequest;
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return Reply::BadRequest;
    if (line[colon - 1] == ' ' || line[colon - 1] == '\t') return Reply::BadRequest;
    // A CR left inside the line ends it early for a destination that takes a bare CR as
    // a line end; the rest would be a header of its own.
    if (line.find('\r') != std::string::npos) return Reply::BadRequest;

    const std::string lower = ascii_lower(line);
    const std::string_view value = header_value(line);
    if (starts_with(lower, "content-length:")) {
        auto n = digits_value(value);
        if (!n) {
            // All digits but beyond 64 bits is a length, only a too large one.
            const bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                              [](char c) { return c >= '0' && c <= '9'; });
            return digits ? Reply::TooLarge : Reply::BadRequest;
        }
        if (head.content_length_seen && head.content_length != *n) return Reply::BadRequest;
        if (*n > limits.max_body) return Reply::TooLarge;
        head.content_length = *n;
        head.content_length_seen = true;
    } else if (starts_with(lower, "transfer-encoding:")) {
        head.transfer_encoding_seen = true;
        auto codings = ascii_lower(value);
        auto comma = codings.rfind(',');
        auto last = trim_unicode_whitespace(comma == std::string::npos ? std::string_view(codings)
                                                                       : std::string_view(codings).substr(comma + 1));
        head.chunked_last = last == "chunked";
    } else if (starts_with(lower, "proxy-authorization:")) {
        head.proxy_authorization = std::string(value);
    } else if (starts_with(lower, "host:")) {
        head.host_header = std::string(value);
    } else if (starts_with(lower, "proxy-connection:")) {
        head.proxy_connection_seen = true;
        head.keep_alive = lower.find("keep-alive") != std::string::npos;
    } else if (starts_with(lower, "connection:")) {
        // A list of options; only whole tokens count ("x-close" is not "close").
        std::string_view options = header_value(lower);
        while (!options.empty()) {
            const auto comma = options.find(',');
            const auto token = trim_unicode_whitespace(options.substr(0, comma));
            if (token == "close") head.connection_close = true;
            if (token == "keep-alive") head.connection_keep_alive = true;
            options = comma == std::string_view::npos ? std::string_view{} : options.substr(comma + 1);
        }
    }
    head.header_lines.push_back(std::move(line));
    return std::nullopt;
}

bool client_keeps_alive(const RequestHead& head) {
    if (head.connection_close) return false;
    if (head.proxy_connection_seen) return head.keep_alive;
    // HTTP/1.0 connections are not persistent unless the client asks.
    if (trim_unicode_whitespace(head.line.version) == "HTTP/1.0") return head.connection_keep_alive;
    return true;
}

std::optional<Reply> check_framing(const RequestHead& head) {
    if (!head.transfer_encoding_seen) return std::nullopt;
    if (head.content_length_seen) return Reply::BadRequest;
    return head.chunked_last ? Reply::LengthRequired : Reply::NotImplemented;
}

std::string Destination::target() const {
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Destination split_authority(std::string_view authority) {
    authority = without_userinfo(authority);
    Destination d;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close != std::string_view::npos) {
            d.host = std::string(authority.substr(1, close - 1));
            auto rest = authority.substr(close + 1);
            if (!rest.empty() && rest.front() == ':') {
                has_port = true;
                port_text = rest.substr(1);
            }
        } else {
            d.host = std::string(authority);
        }
    } else {
        auto colon = authority.find(':');
        d.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
    }
    if (has_port)
        if (auto p = port_value(port_text)) d.port = *p;
    return d;
}

Result<Destination> request_destination(std::string_view request_target, std::string_view host_header) {
    if (starts_with(request_target, kHttpScheme)) {
        auto [authority, rest] = split_absolute(request_target.substr(kHttpScheme.size()));
        Destination d = split_authority(authority);
        d.path = "/" + std::string(rest);
        return d;
    }
    if (host_header.empty()) return fail(Error("No host in request and no Host header"));
    Destination d = split_authority(host_header);
    d.path = std::string(request_target);
    return d;
}

std::string redact_userinfo(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto scheme = text.find(kHttpScheme, pos);
        if (scheme == std::string_view::npos) break;
        const auto start = scheme + kHttpScheme.size();
        auto end = text.find_first_of("/ ", start);
        if (end == std::string_view::npos) end = text.size();
        auto authority = text.substr(start, end - start);
        auto at = authority.rfind('@');
        out.append(text.substr(pos, start - pos));
        if (at != std::string_view::npos) {
            out.append("***@");
            out.append(authority.substr(at + 1));
        } else {
            out.append(authority);
        }
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string build_upstream_request_head(std::string_view method, std::string_view path,
                                        const std::vector<std::string>& header_lines) {
    std::string head = fmt::format("{} {} HTTP/1.1\r\n", method, path);
    bool has_connection = false;
    for (const auto& line : header_lines) {
        const std::string lower = ascii_lower(line);
        if (starts_with(lower, "proxy-connection:") || starts_with(lower, "proxy-authorization:")) continue;
        if (starts_with(lower, "connection:")) has_connection = true;
        head += line;
        head += "\r\n";
    }
    if (!has_connection) head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

bool check_proxy_auth(std::string_view value, std::string_view user, std::string_view password) {
    constexpr std::string_view kBasic = "Basic ";
    if (!starts_with(value, kBasic)) return false;
    auto decoded = base64_decode(value.substr(kBasic.size()));
    if (!decoded) return false;
    std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    if (!utf8::is_valid(text)) return false;
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    const bool user_ok = constant_time_equal(bytes(text.substr(0, colon)), bytes(user));
    const bool password_ok = constant_time_equal(bytes(text.substr(colon + 1)), bytes(password));
    return user_ok & password_ok;
}

std::string connect_target(std::string_view request_target) {
    if (!request_target.empty() && request_target.front() == '[') {
        auto close = request_target.find(']');
        if (close != std::string_view::npos && close + 1 < request_target.size() && request_target[close + 1] == ':')
            return std::string(request_target);
        return std::string(request_target) + ":443";
    }
    if (request_target.find(':') != std::string_view::npos) return std::string(request_target);
    return std::string(request_target) + ":443";
}

std::optional<int> status_code(std::string_view status_line) {
    auto space = status_line.find(' ');
    if (space == std::string_view::npos || status_line.size() < space + 4) return std::nullopt;
    auto code = status_line.substr(space + 1, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (status_line.size() > space + 4 && status_line[space + 4] != ' ' && status_line[space + 4] != '\r' &&
        status_line[space + 4] != '\n')
        return std::nullopt;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

void apply_response_header(ResponseHead& head, std::string_view stripped_line) {
    const std::string lower = ascii_lower(stripped_line);
    if (starts_with(lower, "content-length:")) {
        head.content_length = digits_value(header_value(stripped_line));
    } else if (starts_with(lower, "transfer-encoding:")) {
        if (lower.find("chunked") != std::string::npos) head.chunked = true;
    } else if (starts_with(lower, "connection:")) {
        if (lower.find("close") != std::string::npos) head.connection_close = true;
    }
}

std::uint64_t chunk_size(std::string_view line) {
    auto text = trim_unicode_whitespace(line);
    text = text.substr(0, text.find(';'));
    if (text.empty()) return 0;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return v;
}

}  // namespace nolt::client::http
