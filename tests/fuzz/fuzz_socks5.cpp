// A local program's SOCKS5 exchange (greeting, user name and password, request) through
// the real per-connection handler, over a socket pair, with the routing's connectors
// replaced by ones that only record the call. The first input byte picks whether a pair
// of credentials is required and the tunnel mode; the rest is what the client sends
// before it closes its side.
//
// Beside the handler, the harness reads the same bytes the way the exchange is defined,
// and the two must agree on every reply byte and on the destination handed on.
#include "client/proxy/socks5.hpp"

#include "client/proxy/routing.hpp"
#include "common/utf8.hpp"
#include "fuzz/proxy_fakes.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace nolt;
using namespace nolt::client;

const Socks5Credentials kCredentials{"alice", "s3cret"};

// What the exchange defines for these bytes: every reply, and the destination text when
// the handshake succeeds.
struct Expected {
    std::string replies;
    std::optional<std::string> target;
};

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    std::optional<std::string_view> take(std::size_t n) {
        if (s_.size() < n) return std::nullopt;
        auto out = s_.substr(0, n);
        s_.remove_prefix(n);
        return out;
    }

private:
    std::string_view s_;
};

std::string bytes(std::initializer_list<std::uint8_t> b) { return std::string(b.begin(), b.end()); }
template <std::size_t N>
std::string bytes(const std::array<std::uint8_t, N>& b) {
    return std::string(b.begin(), b.end());
}

Expected model(std::string_view client, bool auth) {
    Expected e;
    Cursor in(client);
    auto u8 = [](std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    auto greeting = in.take(2);
    if (!greeting || u8(*greeting, 0) != 5) return e;
    auto methods = in.take(u8(*greeting, 1));
    if (!methods) return e;
    if (auth) {
        if (methods->find('\x02') == std::string_view::npos) {
            e.replies += bytes({5, 0xFF});
            return e;
        }
        e.replies += bytes({5, 2});
        auto head = in.take(2);
        if (!head) return e;
        auto user = in.take(u8(*head, 1));
        if (!user) return e;
        auto plen = in.take(1);
        if (!plen) return e;
        auto pass = in.take(u8(*plen, 0));
        if (!pass) return e;
        const bool ok = u8(*head, 0) == 1 && *user == kCredentials.username && *pass == kCredentials.password;
        e.replies += bytes({1, static_cast<std::uint8_t>(ok ? 0 : 1)});
        if (!ok) return e;
    } else {
        e.replies += bytes({5, 0});
    }
    auto request = in.take(4);
    if (!request) return e;
    if (u8(*request, 1) != 1) {
        e.replies += bytes(kSocks5CommandNotSupported);
        return e;
    }
    auto port_of = [&](std::string_view p) { return u8(p, 0) << 8 | u8(p, 1); };
    switch (u8(*request, 3)) {
        case 1: {
            auto a = in.take(4);
            if (!a) return e;
            auto port = in.take(2);
            if (!port) return e;
            e.target = fmt::format("{}.{}.{}.{}:{}", u8(*a, 0), u8(*a, 1), u8(*a, 2), u8(*a, 3), port_of(*port));
            break;
        }
        case 3: {
            auto len = in.take(1);
            if (!len) return e;
            auto name = in.take(u8(*len, 0));
            if (!name) return e;
            auto port = in.take(2);
            if (!port) return e;
            e.target = fmt::format("{}:{}", utf8::to_valid_lossy(*name), port_of(*port));
            break;
        }
        case 4: {
            if (!in.take(18)) return e;
            e.replies += bytes(kSocks5NetworkUnreachable);
            return e;
        }
        default:
            e.replies += bytes(kSocks5AddressNotSupported);
            return e;
    }
    e.replies += bytes(kSocks5Success);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::proxy_input(data, size);
    if (!input) return 0;
    const auto& [auth, mode, client] = *input;
    ProxyContext ctx = input->context(true);

    fuzz::RecordingConnectors connectors;
    std::shared_ptr<const Socks5Credentials> credentials;
    if (auth) credentials = std::make_shared<const Socks5Credentials>(kCredentials);
    std::optional<Status> status;
    auto serve = [&](fuzz::tcp::socket s) {
        return handle_socks5_connection(std::move(s), fuzz::kPeer, ctx, credentials, std::chrono::seconds(5),
                                        connectors.table);
    };
    const std::string replies = fuzz::exchange(client, serve, status);

    const Expected expected = model(client, auth);
    if (replies != expected.replies) std::abort();
    if (!expected.target) {
        if (status->ok() || !connectors.calls.empty()) std::abort();
        return 0;
    }
    // Handed on at most once, and exactly as the client named it.
    if (connectors.calls.size() > 1) std::abort();
    const auto split = parse_target(*expected.target);
    if (!split && (status->ok() || !connectors.calls.empty())) std::abort();
    if (connectors.calls.empty()) return 0;
    const auto& call = connectors.calls.front();
    if (call.which == "direct") {
        if (call.target != split->host || call.port != split->port) std::abort();
        return 0;
    }
    static constexpr const char* kTunnel[] = {"legacy", "multiplexed", "pooled"};
    if (call.which != kTunnel[static_cast<int>(ctx.mode)] || call.target != *expected.target) std::abort();
    if (split->host == "ads.test") std::abort();  // a blocked name never leaves
    return 0;
}
