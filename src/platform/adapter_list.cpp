#include "platform/adapter_list.hpp"

#include "platform/platform.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace nolt::platform {

namespace {

std::mutex g_mutex;
std::optional<std::vector<IpAdapterAddresses>> g_override;

std::string read_line(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

std::uint32_t if_type_of(unsigned long arphrd) {
    switch (arphrd) {
        case 1: return 6;       // ARPHRD_ETHER: IF_TYPE_ETHERNET_CSMACD
        case 772: return 24;    // ARPHRD_LOOPBACK: IF_TYPE_SOFTWARE_LOOPBACK
        case 65534: return kIfTypePropVirtual;  // ARPHRD_NONE: tun devices
        default: return 1;      // IF_TYPE_OTHER
    }
}

std::vector<IpAdapterAddresses> system_adapters() {
    std::vector<std::pair<unsigned long, IpAdapterAddresses>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
        const auto dir = entry.path();
        const unsigned long index = std::strtoul(read_line(dir / "ifindex").c_str(), nullptr, 10);
        const std::uint32_t type = if_type_of(std::strtoul(read_line(dir / "type").c_str(), nullptr, 10));
        std::string alias = read_line(dir / "ifalias");
        if (alias.empty()) alias = type == 24 ? "Software Loopback Interface" : type == 6 ? "Ethernet adapter" : "Network adapter";
        IpAdapterAddresses a;
        a.friendly_name = widen_path(dir.filename().string());
        a.description = widen_path(alias);
        a.if_type = type;
        a.luid = std::uint64_t(type) << 48 | (std::uint64_t(index) & 0xFFFFFF) << 24;
        found.emplace_back(index, std::move(a));
    }
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<IpAdapterAddresses> out;
    for (auto& [i, a] : found) out.push_back(std::move(a));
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
