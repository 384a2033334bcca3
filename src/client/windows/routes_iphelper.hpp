#pragma once
// Thin operations on the IP Helper: forward routes, the physical gateway, best routes,
// interface rows and metrics, adapter DNS, interface identities and the adapter's status.
// Each is one system call or a short fixed sequence; none retries, caches or logs (apart
// from the interface-row dump that NOLT_IFMETRIC_DEBUG asks for).
#include "client/windows/routes_state.hpp"
#include "common/result.hpp"
#include "platform/guid.hpp"
#include "platform/ip_helper.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nolt::windows {

platform::MibIpForwardRow2 build_forward_row(std::uint64_t luid, const IpAddr& prefix, std::uint8_t prefix_len,
                                             const std::optional<IpAddr>& next_hop);
// "Already exists" succeeds.
Status add_forward_route(const platform::MibIpForwardRow2& row);
// Whether the route was created by this call (false: it already existed).
Result<bool> add_forward_route_new(const platform::MibIpForwardRow2& row);
// "Not found" succeeds.
Status delete_forward_route(const platform::MibIpForwardRow2& row);

struct PhysicalGateway {
    IpAddr gateway;
    std::uint64_t luid = 0;
};
// The next hop of the best route towards a public address of the family asked for (IPv4
// unless `ipv6`), and its interface.
Result<PhysicalGateway> find_physical_gateway(bool ipv6 = false);
// The interface LUID of the best route to `destination`.
Result<std::uint64_t> best_route_luid(const IpAddr& destination);

// None when the adapter has no IP interface of that family.
Result<std::optional<platform::MibIpInterfaceRow>> get_ip_interface_entry(std::uint64_t luid, std::uint16_t family);
Status set_ip_interface_entry(const platform::MibIpInterfaceRow& row, const platform::MibIpInterfaceRow& as_read);
// Automatic metric off, metric 1; no call when the row already says so.
Status set_tunnel_interface_metric(const platform::MibIpInterfaceRow& as_read);
// Whether the adapter has an IPv6 interface. Where IPv6 is turned off (for the machine or the
// adapter) it has none, and no IPv6 route can be put on it or lead through it.
Result<bool> adapter_has_ipv6(std::uint64_t luid);

// IPv4 servers in one call, IPv6 servers in a call of their own with the IPv6 flag.
Status set_adapter_dns(const platform::Guid& guid, const std::vector<IpAddr>& servers);
// Clears what `set_adapter_dns` set for `servers`: the IPv6 call only where IPv6 servers
// were set, as an adapter without IPv6 may refuse it.
Status clear_adapter_dns(const platform::Guid& guid, const std::vector<IpAddr>& servers);

Result<std::uint64_t> interface_index_to_luid(std::uint32_t index);
// The adapter's AdapterName: its interface GUID in braces.
Result<std::string> adapter_name_by_index(std::uint32_t index);
Result<platform::Guid> parse_adapter_guid(std::string_view text);
Status check_adapter_up(std::uint64_t luid);
// What a recorded interface's LUID names now. NDIS may give the index of a freed LUID to a
// new interface of the same type (another VPN's virtual adapter after a crash of ours), so
// where a GUID was recorded only the GUID tells the recorded interface from its successor.
enum class AdapterPresence {
    Present,
    Gone,      // no interface has the LUID
    Replaced,  // the interface with the LUID has another GUID: the recorded one is gone
};
// Whether the interface with this LUID, and with `guid` when one is given, exists. An
// adapter that was removed (a crashed run's tunnel adapter) answers ERROR_FILE_NOT_FOUND or
// ERROR_NOT_FOUND, both taken as gone.
Result<AdapterPresence> adapter_present(std::uint64_t luid, const std::optional<platform::Guid>& guid);

// Text form of a socket address: dotted IPv4, IPv6 text, or "(family {})".
std::string sockaddr_text(const platform::SockaddrInet& a);

// Diagnostics, WARN lines only.
bool prefix_contains(const platform::MibIpForwardRow2& row, const IpAddr& address);
void route_debug_if_enabled(const IpAddr& destination, std::uint64_t expected_luid);
void dump_route_debug(const IpAddr& destination, std::uint64_t expected_luid);
void dump_forward_rows(const IpAddr& destination, std::uint16_t family, std::uint64_t expected_luid);
void run_ifmetric_probes(const platform::MibIpInterfaceRow& as_read);

}  // namespace nolt::windows
