#pragma once
// IP networks of the dashboard's allow list.
#include "common/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::dashboard {

struct IpNetwork {
    boost::asio::ip::address address;  // the network address, no bits beyond the prefix
    std::uint8_t prefix = 0;

    // Never matches across address families: an IPv4-mapped IPv6 address is IPv6.
    bool contains(const boost::asio::ip::address& a) const;
    bool operator==(const IpNetwork&) const = default;
};

// "address/prefix". Errors: "invalid format", "invalid netmask format",
// "invalid IP address syntax", "invalid netmask", "IP network address has host bits set".
Result<IpNetwork> parse_ip_network(std::string_view text);

using AllowList = std::shared_ptr<const std::vector<IpNetwork>>;

bool is_peer_allowed(const boost::asio::ip::address& peer, const std::vector<IpNetwork>& allow);

}  // namespace nolt::dashboard
