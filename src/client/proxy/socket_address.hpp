#pragma once
// Listen and nameserver addresses as written in the configuration: an IPv4 address with
// a port, or a bracketed IPv6 address with a port. No names, no default port.
#include "common/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string_view>
#include <utility>

namespace nolt::client {

struct SocketAddress {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
};

// Error: "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace nolt::client
