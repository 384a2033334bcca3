#include "platform/adapter_list.hpp"

#include "platform/platform.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nolt::platform {

namespace {

std::mutex g_mutex;
std::optional<std::vector<IpAdapterAddresses>> g_override;

std::uint32_t if_type_of(unsigned long arphrd) {
    switch (arphrd) {
        case 1: return 6;       // ARPHRD_ETHER: IF_TYPE_ETHERNET_CSMACD
        case 772: return 24;    // ARPHRD_LOOPBACK: IF_TYPE_SOFTWARE_LOOPBACK
        case 65534: return kIfTypePropVirtual;  // ARPHRD_NONE: tun devices
        default: return 1;      // IF_TYPE_OTHER
    }
}

struct Link {
    int index = 0;
    unsigned short arphrd = 0;
    std::string name;
    std::string alias;
};

// The links of this network namespace from the kernel's routing socket (RTM_GETLINK dump).
std::vector<Link> netlink_links() {
    std::vector<Link> links;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return links;
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
        ::close(fd);
        return links;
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
            if (h->nlmsg_type != RTM_NEWLINK) continue;
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            Link link{info->ifi_index, info->ifi_type, {}, {}};
            int attr_len = static_cast<int>(IFLA_PAYLOAD(h));
            for (auto* a = IFLA_RTA(info); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
                const auto* text = static_cast<const char*>(RTA_DATA(a));
                const std::size_t len = ::strnlen(text, RTA_PAYLOAD(a));
                if (a->rta_type == IFLA_IFNAME) link.name.assign(text, len);
                else if (a->rta_type == IFLA_IFALIAS) link.alias.assign(text, len);
            }
            links.push_back(std::move(link));
        }
    }
    ::close(fd);
    return links;
}

std::vector<IpAdapterAddresses> system_adapters() {
    auto links = netlink_links();
    std::sort(links.begin(), links.end(), [](const Link& x, const Link& y) { return x.index < y.index; });
    std::vector<IpAdapterAddresses> out;
    for (const auto& l : links) {
        const std::uint32_t type = if_type_of(l.arphrd);
        std::string description = l.alias;
        if (description.empty())
            description = type == 24 ? "Software Loopback Interface" : type == 6 ? "Ethernet adapter" : "Network adapter";
        IpAdapterAddresses a;
        a.friendly_name = widen_path(l.name);
        a.description = widen_path(description);
        a.if_type = type;
        a.luid = std::uint64_t(type) << 48 | (std::uint64_t(static_cast<unsigned>(l.index)) & 0xFFFFFF) << 24;
        out.push_back(std::move(a));
    }
    return out;
}

std::uint32_t size_of(const std::vector<IpAdapterAddresses>& list) {
    std::size_t n = 0;
    for (const auto& a : list) n += 448 + 2 * (a.description.size() + a.friendly_name.size() + 2);
    return static_cast<std::uint32_t>(n);
}

}  // namespace

std::uint32_t get_adapters_addresses(std::uint32_t, std::uint32_t, std::vector<IpAdapterAddresses>* buffer,
                                     std::uint32_t& size) {
    std::vector<IpAdapterAddresses> list;
    {
        std::lock_guard lock(g_mutex);
        list = g_override ? *g_override : system_adapters();
    }
    if (list.empty()) return kErrorNoData;
    const std::uint32_t needed = size_of(list);
    if (!buffer || size < needed) {
        size = needed;
        return kErrorBufferOverflow;
    }
    *buffer = std::move(list);
    return 0;
}

ScopedAdapterList::ScopedAdapterList(std::vector<IpAdapterAddresses> adapters) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(adapters);
}
ScopedAdapterList::~ScopedAdapterList() {
    std::lock_guard lock(g_mutex);
    g_override.reset();
}

}  // namespace nolt::platform
