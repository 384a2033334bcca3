#include "service/adapter.hpp"

#include "common/log.hpp"
#include "platform/adapter_list.hpp"
#include "platform/platform.hpp"

namespace nolt::service {

NOLT_LOG_TARGET("nolt_service::adapter");

namespace {

constexpr std::uint32_t kFlags = 0x2 | 0x4 | 0x8;  // skip anycast, multicast, DNS servers

}  // namespace

Result<std::vector<AdapterEntry>> get_adapters_addresses() {
    std::uint32_t size = 0;
    std::uint32_t code = platform::get_adapters_addresses(0, kFlags, nullptr, size);
    if (code != platform::kErrorBufferOverflow) return fail(make_error("GetAdaptersAddresses (sizing) failed: 0x{:08X}", code));
    std::vector<platform::IpAdapterAddresses> records;
    code = platform::get_adapters_addresses(0, kFlags, &records, size);
    if (code != 0) return fail(make_error("GetAdaptersAddresses failed: 0x{:08X}", code));
    std::vector<AdapterEntry> out;
    for (const auto& r : records) out.push_back({platform::utf16_to_utf8_lossy(r.description), platform::utf16_to_utf8_lossy(r.friendly_name), r.luid, r.if_type});
    return out;
}

Status check_tunnel_adapter(std::uint64_t luid, const std::string& adapter_name, const std::vector<AdapterEntry>& list) {
    const AdapterEntry* found = nullptr;
    for (const auto& e : list)
        if (e.luid == luid) {
            found = &e;
            break;
        }
    if (!found) return fail(make_error("no network adapter has LUID {:#x}", luid));
    if (found->if_type != platform::kIfTypePropVirtual)
        return fail(make_error("adapter with LUID {:#x} is not a virtual tunnel adapter (IfType: {}, description: '{}')",
                               luid, found->if_type, found->description));
    if (found->description != "Nolt Tunnel" && found->description.find("Wintun") == std::string::npos)
        return fail(make_error("adapter with LUID {:#x} is not a Wintun tunnel adapter (description: '{}')", luid,
                               found->description));
    if (found->friendly_name != adapter_name)
        return fail(make_error("adapter with LUID {:#x} is named '{}', not this session's Connect adapter '{}'", luid,
                               found->friendly_name, adapter_name));
    return {};
}

Status validate_tunnel_adapter(std::uint64_t luid, const std::string& adapter_name) {
    NOLT_TRY(std::vector<AdapterEntry> list, get_adapters_addresses());
    NOLT_TRY_VOID(check_tunnel_adapter(luid, adapter_name, list));
    NOLT_INFO("tunnel LUID {:#x} validated as this session's Wintun adapter", luid);
    return {};
}

}  // namespace nolt::service
