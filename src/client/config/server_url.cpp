#include "client/config/server_url.hpp"

#include <charconv>

namespace nolt::client {

namespace {

constexpr std::uint16_t kDefaultPort = 443;

std::uint16_t port_or_default(std::string_view text) {
    // Decimal digits after an optional '+'; a blank, a '-' or anything after the number
    // means "no port".
    std::uint16_t port = 0;
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultPort;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return kDefaultPort;
    return port;
}

}  // namespace

ServerUrl parse_server_url(std::string_view address) {
    if (address.starts_with("wss://")) {
        address.remove_prefix(6);
    } else if (address.starts_with("ws://")) {
        address.remove_prefix(5);
    }

    ServerUrl url;
    std::string_view authority = address;
    if (auto slash = address.find('/'); slash != std::string_view::npos) {
        authority = address.substr(0, slash);
        url.path = std::string(address.substr(slash));  // keeps the slash itself
    }

    if (authority.starts_with('[')) {
        if (auto close = authority.find(']'); close != std::string_view::npos) {
            url.host = std::string(authority.substr(1, close - 1));
            std::string_view after = authority.substr(close + 1);
            url.port = after.starts_with(':') ? port_or_default(after.substr(1)) : kDefaultPort;
            return url;
        }
    }
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        url.host = std::string(authority.substr(0, colon));
        url.port = port_or_default(authority.substr(colon + 1));
    } else {
        url.host = std::string(authority);
    }
    return url;
}

}  // namespace nolt::client
