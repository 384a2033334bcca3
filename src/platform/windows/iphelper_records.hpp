#pragma once
// The IP Helper's records as the structures its calls take, and back. Kept apart from the
// calls so the conversion runs, and is tested, where the calls that change the machine's
// routes, interfaces and DNS servers may not be made.
#include "platform/ip_helper.hpp"
#include "platform/windows/win32.hpp"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <string>

namespace nolt::platform::iphelper {

// DNS_INTERFACE_SETTINGS (version 1) as Microsoft documents it; mingw-w64 10 lacks it.
struct DNS_INTERFACE_SETTINGS {
    ULONG Version;
    ULONG64 Flags;
    PWSTR Domain;
    PWSTR NameServer;
    PWSTR SearchList;
    ULONG RegistrationEnabled;
    ULONG RegisterAdapterName;
    ULONG EnableLLMNR;
    ULONG QueryAdapterName;
    PWSTR ProfileNameServer;
};

SOCKADDR_INET to_sockaddr(const SockaddrInet& a);
SockaddrInet from_sockaddr(const SOCKADDR_INET& a);

MIB_IPFORWARD_ROW2 to_row(const MibIpForwardRow2& r);
MibIpForwardRow2 from_row(const MIB_IPFORWARD_ROW2& r);
MIB_IPINTERFACE_ROW to_row(const MibIpInterfaceRow& r);
MibIpInterfaceRow from_row(const MIB_IPINTERFACE_ROW& r);
MIB_UNICASTIPADDRESS_ROW to_row(const MibUnicastIpAddressRow& r);
MibUnicastIpAddressRow from_row(const MIB_UNICASTIPADDRESS_ROW& r);
// Only the members that name the interface go in: the call fills the rest.
MIB_IF_ROW2 to_row(const MibIfRow2& r);
MibIfRow2 from_row(const MIB_IF_ROW2& r);

// The settings with the texts they point to. The name server always points to a text (the
// empty one clears the servers); the other texts are null while empty. Neither copied nor
// moved, which would leave the structure pointing into the old object.
class DnsSettingsRecord {
public:
    explicit DnsSettingsRecord(const DnsInterfaceSettings& s);
    DnsSettingsRecord(const DnsSettingsRecord&) = delete;
    DnsSettingsRecord& operator=(const DnsSettingsRecord&) = delete;

    const DNS_INTERFACE_SETTINGS& get() const { return settings_; }

private:
    std::wstring domain_;
    std::wstring name_server_;
    std::wstring search_list_;
    std::wstring profile_name_server_;
    DNS_INTERFACE_SETTINGS settings_{};
};

// A function of the iphlpapi.dll this process has loaded, found by name: null where this
// Windows build (or Wine) lacks it. The calls that came with later builds are reached this
// way, so the program still starts on a build without them.
FARPROC iphlpapi_function(const char* name);

}  // namespace nolt::platform::iphelper
