// A local program's bytes reach the HTTP proxy's connection loop through its own line
// reader and limits, over a socket pair, with the routing's connectors and the tunnel's
// creation replaced (a plain request that goes through the tunnel gets the 502 of a
// tunnel that cannot be made; "ads.test" is blocked; nothing bypasses). The first input
// byte picks whether Basic credentials are required and the tunnel mode; the rest is what
// the client sends before it closes its side.
//
// Beside the loop, the harness reads the same bytes line by line the way the reader is
// defined (a line is at most `max_line` bytes, its LF included) and decides the reply;
// the two must agree on every byte written and on the destination a CONNECT hands on.
#include "client/proxy/http_message.hpp"
#include "client/proxy/http_proxy.hpp"
#include "common/utf8.hpp"
#include "fuzz/proxy_fakes.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace nolt;
using namespace nolt::client;

constexpr std::string_view kUser = "user", kPassword = "pass";

http::Limits small_limits() {
    http::Limits l;
    l.max_line = 128;
    l.max_header_lines = 8;
    l.max_body = 512;
    return l;
}

// The reader's lines: nullopt when `max` bytes came without an LF; at the end the partial
// line, or "" when nothing is left.
class Lines {
public:
    explicit Lines(std::string_view s) : s_(s) {}
    std::optional<std::string_view> next(std::size_t max) {
        const std::size_t lf = s_.find('\n');
        if (lf != std::string_view::npos && lf + 1 <= max) return take(lf + 1);
        if (s_.size() >= max) return std::nullopt;
        return take(s_.size());
    }
    std::string_view rest() const { return s_; }

private:
    std::string_view take(std::size_t n) {
        auto out = s_.substr(0, n);
        s_.remove_prefix(n);
        return out;
    }
    std::string_view s_;
};

struct Expected {
    std::string reply;
    // A CONNECT that was answered: its request target and the bytes behind its head.
    std::optional<std::string> connect_target;
    std::string after_head;
    bool plain_forwarded = false;  // a plain request went on to its verdict
    bool body_whole = false;       // with all of its body sent
    std::string host;              // and its destination host
};

Expected model(std::string_view client, bool auth, const http::Limits& limits) {
    Expected e;
    Lines in(client);
    const auto first = in.next(limits.max_line);
    if (!first) {
        e.reply = http::reply_bytes(http::Reply::TooLarge);
        return e;
    }
    if (first->empty() || !utf8::is_valid(*first)) return e;
    const auto stripped = http::strip_line_end(*first);
    if (stripped.empty()) return e;
    if (stripped.find('\r') != std::string_view::npos) {
        e.reply = http::reply_bytes(http::Reply::BadRequest);
        return e;
    }
    auto line = http::parse_request_line(stripped);
    if (!line) return e;
    http::RequestHead head;
    head.line = std::move(*line);
    for (;;) {
        const auto h = in.next(limits.max_line);
        if (!h) {
            e.reply = http::reply_bytes(http::Reply::TooLarge);
            return e;
        }
        if (h->empty() || !utf8::is_valid(*h)) return e;
        std::string text(http::strip_line_end(*h));
        if (text.empty()) break;
        if (auto refused = http::apply_header_line(head, std::move(text), limits)) {
            e.reply = http::reply_bytes(*refused);
            return e;
        }
    }
    if (auth && !http::check_proxy_auth(head.proxy_authorization, kUser, kPassword)) {
        e.reply = http::reply_bytes(http::Reply::ProxyAuthRequired);
        return e;
    }
    if (head.line.method == "CONNECT") {
        e.reply = http::kConnectEstablished;
        e.connect_target = head.line.target;
        e.after_head = in.rest();
        return e;
    }
    if (auto refused = http::check_framing(head)) {
        e.reply = http::reply_bytes(*refused);
        return e;
    }
    auto dest = http::request_destination(head.line.target, head.host_header);
    if (!dest) return e;
    e.plain_forwarded = true;
    e.body_whole = in.rest().size() >= head.content_length;
    e.host = dest->host;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::proxy_input(data, size);
    if (!input) return 0;
    const auto& [auth, mode, client] = *input;
    ProxyContext ctx = input->context(false);
    ctx.mux_tunnel = std::make_shared<MuxSlot>();
    fuzz::RecordingConnectors connectors;
    int tunnel_attempts = 0;
    HttpProxyOptions options;
    options.limits = small_limits();
    options.first_request_limit = std::chrono::seconds(5);
    options.connectors = &connectors.table;
    options.mux.connect = [&tunnel_attempts](const ProxyContext&, std::string) -> asio::awaitable<Result<std::shared_ptr<MuxTunnel>>> {
        ++tunnel_attempts;
        co_return fail(Error("no tunnel here"));
    };
    std::optional<HttpCredentials> credentials;
    if (auth) credentials = HttpCredentials{std::string(kUser), std::string(kPassword)};

    std::optional<Status> status;
    auto serve = [&](fuzz::tcp::socket s) {
        return handle_http_connection(std::move(s), fuzz::kPeer, ctx, credentials, options);
    };
    const std::string reply = fuzz::exchange(client, serve, status);

    const Expected expected = model(client, auth, options.limits);
    if (expected.plain_forwarded) {
        // Blocked, or on to a tunnel that cannot be made, both decided before the body is
        // read; the one reply, which closes, comes only once the whole body has. A client
        // that has ended its side while the tunnel is awaited may be taken for gone and
        // get none.
        if (tunnel_attempts > 1) std::abort();
        const bool blocked = tunnel_attempts == 0;
        if (http::ascii_lower(expected.host) == "ads.test" && !blocked) std::abort();
        const std::string_view want =
            expected.body_whole ? http::reply_bytes(blocked ? http::Reply::Forbidden : http::Reply::BadGateway) : "";
        if (reply != want && !(!blocked && reply.empty())) std::abort();
        return 0;
    }
    if (reply != expected.reply || tunnel_attempts != 0) std::abort();
    if (!expected.connect_target) {
        if (!connectors.calls.empty()) std::abort();
        return 0;
    }
    // A CONNECT's destination is handed on once, as the client named it, with the bytes
    // the reader already held behind the head (the rest still comes on the stream).
    const std::string target = http::connect_target(*expected.connect_target);
    const auto split = parse_target(target);
    if (connectors.calls.size() > (split ? 1u : 0u)) std::abort();
    if (!split && status->ok()) std::abort();
    if (connectors.calls.empty()) {
        if (split && split->host == "far.test") std::abort();  // nothing keeps it from the tunnel
        return 0;
    }
    const auto& call = connectors.calls.front();
    static constexpr const char* kTunnel[] = {"legacy", "multiplexed", "pooled"};
    if (call.which != kTunnel[static_cast<int>(ctx.mode)] || call.target != target) std::abort();
    if (!std::string_view(expected.after_head).starts_with(call.early)) std::abort();
    return 0;
}
