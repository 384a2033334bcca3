#include "platform/adapter_list.hpp"

#include "platform/ip_helper.hpp"
#include "platform/netlink.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

namespace nolt::platform {

namespace {

std::mutex g_adapters_mutex;
std::optional<std::vector<IpAdapterAddresses>> g_override;

std::vector<IpAdapterAddresses> system_adapters() {
    auto links = kernel_links();
    std::sort(links.begin(), links.end(), [](const KernelLink& x, const KernelLink& y) { return x.index < y.index; });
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
        a.if_index = static_cast<std::uint32_t>(l.index);
        a.luid = luid_of(type, a.if_index);
        a.adapter_name = "{" + interface_guid_of(l.name, a.if_index).to_string() + "}";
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
        std::lock_guard lock(g_adapters_mutex);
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
    std::lock_guard lock(g_adapters_mutex);
    g_override = std::move(adapters);
}
ScopedAdapterList::~ScopedAdapterList() {
    std::lock_guard lock(g_adapters_mutex);
    g_override.reset();
}

}  // namespace nolt::platform
