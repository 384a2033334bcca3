#include "service/adapter.hpp"

#include "common/log.hpp"
#include "platform/adapter_list.hpp"
#include "platform/platform.hpp"

namespace nolt::service {

NOLT_LOG_TARGET("nolt_service::adapter");

namespace {

constexpr std::uint32_t kFlags = 0x2 | 0x4 | 0x8;  // skip anycast, multicast, DNS servers

// Ill-formed UTF-16 becomes U+FFFD.
std::string lossy_utf8(const std::u16string& text) {
    if (auto s = platform::utf16_to_utf8(text)) return *s;
    std::u16string fixed;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            fixed.push_back(c);
            fixed.push_back(text[++i]);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            fixed.push_back(u'\uFFFD');
        } else {
            fixed.push_back(c);
        }
    }
    return platform::utf16_to_utf8(fixed).value_or("");
}

}  // namespace

Result<std::vector<AdapterEntry>> get_adapters_addresses() {
    std::uint32_t size = 0;
    std::uint32_t code = platform::get_adapters_addresses(0, kFlags, nullptr, size);
    if (code != platform::kErrorBufferOverflow) return fail(make_error("GetAdaptersAddresses (sizing) failed: 0x{:08X}", code));
    std::vector<platform::IpAdapterAddresses> records;
    code = platform::get_adapters_addresses(0, kFlags, &records, size);
    if (code != 0) return fail(make_error("GetAdaptersAddresses failed: 0x{:08X}", code));
    std::vector<AdapterEntry> out;
    for (const auto& r : records) out.push_back({lossy_utf8(r.description), lossy_utf8(r.friendly_name), r.luid, r.if_type});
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
