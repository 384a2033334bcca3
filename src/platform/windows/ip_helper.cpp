// IP Helper on Windows: the system's own calls, each handed the structure its record
// makes (platform/windows/iphelper_records.hpp) and answering the system's code.
#include "platform/ip_helper.hpp"

#include "platform/windows/iphelper_records.hpp"
#include "platform/windows/wfp_records.hpp"
#include "platform/windows/win32.hpp"

namespace nolt::platform {

namespace {

// SetInterfaceDnsSettings came with Windows 10 2004 and mingw-w64 10 does not declare it, so
// it is looked up where the system keeps it.
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const iphelper::DNS_INTERFACE_SETTINGS*);

// The writes below, with GetIpInterfaceEntry and GetBestRoute2, are stubs under Wine that
// end the process.
bool lacks_writes() { return win32::running_under_wine(); }

}  // namespace

FARPROC iphelper::iphlpapi_function(const char* name) {
    HMODULE iphlpapi = ::GetModuleHandleW(L"iphlpapi.dll");
    if (!iphlpapi) return nullptr;
    return ::GetProcAddress(iphlpapi, name);
}

bool has_set_interface_dns_settings() {
    // Wine has none, but there it is never reached: the call answers ERROR_NOT_SUPPORTED
    // first, as every IP Helper write does under Wine.
    if (lacks_writes()) return true;
    return iphelper::iphlpapi_function("SetInterfaceDnsSettings") != nullptr;
}

std::uint32_t create_ip_forward_entry2(const MibIpForwardRow2& row) {
    if (lacks_writes()) return win32::kErrorNotSupported;
    const MIB_IPFORWARD_ROW2 w = iphelper::to_row(row);
    return ::CreateIpForwardEntry2(&w);
}

std::uint32_t delete_ip_forward_entry2(const MibIpForwardRow2& row) {
    if (lacks_writes()) return win32::kErrorNotSupported;
    const MIB_IPFORWARD_ROW2 w = iphelper::to_row(row);
    return ::DeleteIpForwardEntry2(&w);
}

std::uint32_t get_ip_forward_table2(std::uint16_t family, std::vector<MibIpForwardRow2>& table) {
    MIB_IPFORWARD_TABLE2* t = nullptr;
    const DWORD code = ::GetIpForwardTable2(family, &t);
    if (code != NO_ERROR) return code;
    table.clear();
    table.reserve(t->NumEntries);
    for (ULONG i = 0; i < t->NumEntries; ++i) table.push_back(iphelper::from_row(t->Table[i]));
    ::FreeMibTable(t);
    return NO_ERROR;
}

std::uint32_t get_best_route2(const std::uint64_t* interface_luid, std::uint32_t interface_index,
                              const SockaddrInet* source, const SockaddrInet& destination,
                              std::uint32_t sort_options, MibIpForwardRow2& best_route, SockaddrInet& best_source) {
    if (lacks_writes()) return win32::kErrorNotSupported;
    NET_LUID luid{};
    if (interface_luid) luid.Value = *interface_luid;
    SOCKADDR_INET src{};
    if (source) src = iphelper::to_sockaddr(*source);
    const SOCKADDR_INET dst = iphelper::to_sockaddr(destination);
    MIB_IPFORWARD_ROW2 route{};
    SOCKADDR_INET chosen{};
    const DWORD code = ::GetBestRoute2(interface_luid ? &luid : nullptr, interface_index, source ? &src : nullptr, &dst,
                                       sort_options, &route, &chosen);
    if (code != NO_ERROR) return code;
    best_route = iphelper::from_row(route);
    best_source = iphelper::from_sockaddr(chosen);
    return NO_ERROR;
}

std::uint32_t get_ip_interface_entry(MibIpInterfaceRow& row) {
    if (lacks_writes()) return win32::kErrorNotSupported;
    MIB_IPINTERFACE_ROW w = iphelper::to_row(row);
    const DWORD code = ::GetIpInterfaceEntry(&w);
    if (code == NO_ERROR) row = iphelper::from_row(w);
    return code;
}

std::uint32_t set_ip_interface_entry(const MibIpInterfaceRow& row) {
    if (lacks_writes()) return win32::kErrorNotSupported;
    MIB_IPINTERFACE_ROW w = iphelper::to_row(row);
    return ::SetIpInterfaceEntry(&w);
}

// The client hands over a zeroed row and copies in what it sets, as the model does.
void initialize_ip_interface_entry(MibIpInterfaceRow& row) { row = MibIpInterfaceRow{}; }

std::uint32_t get_if_entry2(MibIfRow2& row) {
    MIB_IF_ROW2 w = iphelper::to_row(row);
    const DWORD code = ::GetIfEntry2(&w);
    if (code == NO_ERROR) row = iphelper::from_row(w);
    return code;
}

std::uint32_t convert_interface_index_to_luid(std::uint32_t index, std::uint64_t& luid) {
    NET_LUID l{};
    const DWORD code = ::ConvertInterfaceIndexToLuid(index, &l);
    if (code == NO_ERROR) luid = l.Value;
    return code;
}

std::uint32_t convert_interface_luid_to_index(std::uint64_t luid, std::uint32_t& index) {
    NET_LUID l{};
    l.Value = luid;
    NET_IFINDEX i = 0;
    const DWORD code = ::ConvertInterfaceLuidToIndex(&l, &i);
    if (code == NO_ERROR) index = i;
    return code;
}

std::uint32_t get_unicast_ip_address_entry(MibUnicastIpAddressRow& row) {
    MIB_UNICASTIPADDRESS_ROW w = iphelper::to_row(row);
    const DWORD code = ::GetUnicastIpAddressEntry(&w);
    if (code == NO_ERROR) row = iphelper::from_row(w);
    return code;
}

std::uint32_t set_unicast_ip_address_entry(const MibUnicastIpAddressRow& row) {
    if (lacks_writes()) return win32::kErrorNotSupported;
    const MIB_UNICASTIPADDRESS_ROW w = iphelper::to_row(row);
    return ::SetUnicastIpAddressEntry(&w);
}

std::uint32_t create_unicast_ip_address_entry(const MibUnicastIpAddressRow& row) {
    if (lacks_writes()) return win32::kErrorNotSupported;
    MIB_UNICASTIPADDRESS_ROW w;
    ::InitializeUnicastIpAddressEntry(&w);
    w.Address = iphelper::to_sockaddr(row.address);
    w.InterfaceLuid.Value = row.interface_luid;
    w.InterfaceIndex = row.interface_index;
    w.OnLinkPrefixLength = row.on_link_prefix_length;
    w.DadState = static_cast<NL_DAD_STATE>(row.dad_state);
    return ::CreateUnicastIpAddressEntry(&w);
}

std::uint32_t set_interface_dns_settings(const Guid& interface_guid, const DnsInterfaceSettings& settings) {
    if (lacks_writes()) return win32::kErrorNotSupported;
    auto set = reinterpret_cast<SetInterfaceDnsSettingsFn>(
        reinterpret_cast<void*>(iphelper::iphlpapi_function("SetInterfaceDnsSettings")));
    if (!set) return ::GetLastError();
    const iphelper::DnsSettingsRecord record(settings);
    return set(wfp::to_guid(interface_guid), &record.get());
}

}  // namespace nolt::platform
