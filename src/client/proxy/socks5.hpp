#pragma once
// The local SOCKS5 server's connections: CONNECT to IPv4 and name destinations, with
// user name and password authentication when the configuration asks for it.
#include "client/proxy/proxy_state.hpp"
#include "common/async.hpp"
#include "common/result.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace nolt::client {

struct UpstreamConnectors;

inline constexpr std::chrono::seconds kSocks5HandshakeLimit{30};

// The pair clients must present; absent: no authentication asked.
struct Socks5Credentials {
    std::string username;
    std::string password;
};
// From the section: present exactly when auth_enabled, an unset key counting as empty.
std::optional<Socks5Credentials> socks5_credentials(const Socks5Config& section);

// Replies of the exchange, written whole.
inline constexpr std::array<std::uint8_t, 10> kSocks5Success{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> kSocks5CommandNotSupported{5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> kSocks5NetworkUnreachable{5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> kSocks5AddressNotSupported{5, 8, 0, 1, 0, 0, 0, 0, 0, 0};

struct Socks5Request {
    std::string target;  // "host:port"
    std::string early;   // what the client sent after its request, read with it
};
// The greeting, authentication and request. The client's bytes are read as they come, so
// data sent right behind the request is returned with it; a refusal that leaves bytes of
// the client unread resets the connection when it closes, as it would without the
// reading ahead.
awaitable<Result<Socks5Request>> socks5_handshake(asio::ip::tcp::socket& stream, const Socks5Credentials* credentials);
awaitable<Status> send_socks5_success(asio::ip::tcp::socket& stream);
awaitable<Result<std::uint16_t>> read_socks5_port(asio::ip::tcp::socket& stream);

// One connection: handshake within the limit, success reply, then the routing.
awaitable<Status> handle_socks5_connection(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer,
                                           ProxyContext ctx, std::shared_ptr<const Socks5Credentials> credentials,
                                           std::chrono::steady_clock::duration limit = kSocks5HandshakeLimit);
// The same with the connectors given, which tests and fuzzing replace; they must outlive
// the call.
awaitable<Status> handle_socks5_connection(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer,
                                           ProxyContext ctx, std::shared_ptr<const Socks5Credentials> credentials,
                                           std::chrono::steady_clock::duration limit,
                                           const UpstreamConnectors& connectors);
// The task body: logs the connection's error.
awaitable<void> socks5_connection_task(asio::ip::tcp::socket stream, asio::ip::tcp::endpoint peer, ProxyContext ctx,
                                       std::shared_ptr<const Socks5Credentials> credentials,
                                       std::chrono::steady_clock::duration limit = kSocks5HandshakeLimit);

}  // namespace nolt::client
