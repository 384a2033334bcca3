#pragma once
// The kernel's view of this network namespace, read from its routing socket: the links
// and their addresses. Readers only; nothing here changes the kernel's state. A socket that
// cannot be opened or a dump that fails part-way gives what was read so far.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nolt::platform {

struct KernelLink {
    int index = 0;
    unsigned short arphrd = 0;  // ARPHRD_* kind
    unsigned flags = 0;         // IFF_* flags
    unsigned mtu = 0;
    std::string name;
    std::string alias;
};

struct KernelAddress {
    int index = 0;
    boost::asio::ip::address address;
    std::uint8_t prefix_length = 0;
    bool tentative = false;  // IFA_F_TENTATIVE: duplicate-address detection still runs
    bool duplicate = false;  // IFA_F_DADFAILED
};

// A unicast route of the main table.
struct KernelRoute {
    boost::asio::ip::address destination;
    std::uint8_t prefix_length = 0;
    std::optional<boost::asio::ip::address> gateway;
    int oif = 0;
    std::uint32_t priority = 0;
};

std::vector<KernelLink> kernel_links();
// The IF_TYPE value Windows gives a link of this ARPHRD kind: Ethernet 6, loopback 24, tun
// devices 53 (IF_TYPE_PROP_VIRTUAL), anything else 1 (IF_TYPE_OTHER).
std::uint32_t if_type_of(unsigned arphrd);
std::vector<KernelAddress> kernel_addresses();
std::vector<KernelRoute> kernel_routes();

// Adds or deletes one route of the main table (static, on `oif`, through `gateway` when it has
// one). 0, or the errno the kernel answered (EEXIST for an existing route, ESRCH for a
// missing one).
int add_kernel_route(const KernelRoute& route);
int delete_kernel_route(const KernelRoute& route);

}  // namespace nolt::platform
