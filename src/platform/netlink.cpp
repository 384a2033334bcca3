#include "platform/netlink.hpp"

#include <array>
#include <cstring>
#include <functional>

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nolt::platform {

namespace {

// One RTM_GET* dump; `on_message` sees every message of the answer.
void dump(std::uint16_t type, const void* body, std::size_t body_len,
          const std::function<void(const nlmsghdr*)>& on_message) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    std::array<char, NLMSG_SPACE(64)> request{};
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body_len));
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(header), body, body_len);
    if (::send(fd, request.data(), header->nlmsg_len, 0) < 0) {
        ::close(fd);
        return;
    }
    std::vector<char> buffer(1 << 16);
    for (bool done = false; !done;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        const auto total = static_cast<std::size_t>(n);
        for (std::size_t off = 0; off + sizeof(nlmsghdr) <= total;) {
            auto* h = reinterpret_cast<nlmsghdr*>(buffer.data() + off);
            if (h->nlmsg_len < sizeof(nlmsghdr) || off + h->nlmsg_len > total) break;
            off += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            on_message(h);
        }
    }
    ::close(fd);
}

}  // namespace

std::uint32_t if_type_of(unsigned arphrd) {
    switch (arphrd) {
        case 1: return 6;        // ARPHRD_ETHER: IF_TYPE_ETHERNET_CSMACD
        case 772: return 24;     // ARPHRD_LOOPBACK: IF_TYPE_SOFTWARE_LOOPBACK
        case 65534: return 53;   // ARPHRD_NONE: tun devices
        default: return 1;       // IF_TYPE_OTHER
    }
}

std::vector<KernelLink> kernel_links() {
    std::vector<KernelLink> links;
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    dump(RTM_GETLINK, &body, sizeof body, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK) return;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        KernelLink link{info->ifi_index, info->ifi_type, info->ifi_flags, 0, {}, {}};
        int attr_len = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
            const auto* text = static_cast<const char*>(RTA_DATA(a));
            const std::size_t len = ::strnlen(text, RTA_PAYLOAD(a));
            if (a->rta_type == IFLA_IFNAME) link.name.assign(text, len);
            else if (a->rta_type == IFLA_IFALIAS) link.alias.assign(text, len);
            else if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(unsigned))
                std::memcpy(&link.mtu, RTA_DATA(a), sizeof(unsigned));
        }
        links.push_back(std::move(link));
    });
    return links;
}

std::vector<KernelAddress> kernel_addresses() {
    std::vector<KernelAddress> out;
    ifaddrmsg body{};
    body.ifa_family = AF_UNSPEC;
    dump(RTM_GETADDR, &body, sizeof body, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        KernelAddress a;
        a.index = static_cast<int>(info->ifa_index);
        a.prefix_length = info->ifa_prefixlen;
        unsigned flags = info->ifa_flags;
        bool have = false;
        int attr_len = static_cast<int>(IFA_PAYLOAD(h));
        for (auto* r = IFA_RTA(info); RTA_OK(r, attr_len); r = RTA_NEXT(r, attr_len)) {
            // IFA_LOCAL is the interface's own address on a point-to-point link, where
            // IFA_ADDRESS names the peer.
            if ((r->rta_type == IFA_LOCAL || (r->rta_type == IFA_ADDRESS && !have))) {
                if (info->ifa_family == AF_INET && RTA_PAYLOAD(r) >= 4) {
                    boost::asio::ip::address_v4::bytes_type b{};
                    std::memcpy(b.data(), RTA_DATA(r), 4);
                    a.address = boost::asio::ip::address_v4(b);
                    have = true;
                } else if (info->ifa_family == AF_INET6 && RTA_PAYLOAD(r) >= 16) {
                    boost::asio::ip::address_v6::bytes_type b{};
                    std::memcpy(b.data(), RTA_DATA(r), 16);
                    a.address = boost::asio::ip::address_v6(b);
                    have = true;
                }
            } else if (r->rta_type == IFA_FLAGS && RTA_PAYLOAD(r) >= sizeof(std::uint32_t)) {
                std::uint32_t f = 0;
                std::memcpy(&f, RTA_DATA(r), sizeof f);
                flags = f;
            }
        }
        if (!have) return;
        a.tentative = (flags & IFA_F_TENTATIVE) != 0;
        a.duplicate = (flags & IFA_F_DADFAILED) != 0;
        out.push_back(std::move(a));
    });
    return out;
}

std::vector<KernelRoute> kernel_routes() {
    std::vector<KernelRoute> out;
    for (const unsigned char family : {AF_INET, AF_INET6}) {
        rtmsg body{};
        body.rtm_family = family;
        dump(RTM_GETROUTE, &body, sizeof body, [&](const nlmsghdr* h) {
            if (h->nlmsg_type != RTM_NEWROUTE) return;
            const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(h));
            if (info->rtm_type != RTN_UNICAST || info->rtm_family != family) return;
            KernelRoute r;
            r.prefix_length = info->rtm_dst_len;
            std::uint32_t table = info->rtm_table;
            auto address = [&](const rtattr* a) -> std::optional<boost::asio::ip::address> {
                if (family == AF_INET && RTA_PAYLOAD(a) >= 4) {
                    boost::asio::ip::address_v4::bytes_type b{};
                    std::memcpy(b.data(), RTA_DATA(a), 4);
                    return boost::asio::ip::address_v4(b);
                }
                if (family == AF_INET6 && RTA_PAYLOAD(a) >= 16) {
                    boost::asio::ip::address_v6::bytes_type b{};
                    std::memcpy(b.data(), RTA_DATA(a), 16);
                    return boost::asio::ip::address_v6(b);
                }
                return std::nullopt;
            };
            r.destination = family == AF_INET ? boost::asio::ip::address(boost::asio::ip::address_v4::any())
                                              : boost::asio::ip::address(boost::asio::ip::address_v6::any());
            int attr_len = static_cast<int>(RTM_PAYLOAD(h));
            for (auto* a = RTM_RTA(info); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
                if (a->rta_type == RTA_DST) {
                    if (auto d = address(a)) r.destination = *d;
                } else if (a->rta_type == RTA_GATEWAY) {
                    r.gateway = address(a);
                } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
                    std::memcpy(&r.oif, RTA_DATA(a), sizeof(int));
                } else if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
                    std::memcpy(&r.priority, RTA_DATA(a), sizeof(std::uint32_t));
                } else if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
                    std::memcpy(&table, RTA_DATA(a), sizeof(std::uint32_t));
                }
            }
            if (table != RT_TABLE_MAIN || r.oif == 0) return;
            out.push_back(std::move(r));
        });
    }
    return out;
}

}  // namespace nolt::platform
