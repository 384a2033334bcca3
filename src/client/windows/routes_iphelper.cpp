/*
 * Wraps Windows IP Helper calls so that their Win32 codes come back as Result or Status values,
 * with the codes that mean "already done" or "not there" turned into ordinary answers. A route is
 * built as a row first, and that row then goes to the add or delete call. An interface metric is
 * changed by reading the interface row, editing a copy and writing it back, with the row as read
 * carried along for the diagnostics. Interfaces are named by LUID throughout, except for DNS,
 * which goes by GUID. No state is kept between calls, so an answer holds only for the routing
 * table and adapters of that moment.
 */
#include "client/windows/routes_iphelper.hpp"

#include "client/windows/sec.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "platform/adapter_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace nolt::windows {

NOLT_LOG_TARGET("nolt::windows::routes");

namespace {

using platform::MibIpForwardRow2;
using platform::MibIpInterfaceRow;
using platform::SockaddrInet;

// The public addresses whose best routes name the machine's own default gateways.
const IpAddr kGatewayProbe = boost::asio::ip::make_address("8.8.8.8");
const IpAddr kGatewayProbeV6 = boost::asio::ip::make_address("2001:4860:4860::8888");

// The all-zero address in the family of `a`. A row's next hop must be of the same family as its
// destination, so an IPv4 zero cannot stand in for an IPv6 one.
IpAddr unspecified_like(const IpAddr& a) {
    if (a.is_v4()) return boost::asio::ip::address_v4::any();
    return boost::asio::ip::address_v6::any();
}

// Asks Windows which route it would use now, with no interface or source address imposed; no
// packet is sent. The source address Windows picks is dropped. Once a tunnel's routes cover the
// destination, the tunnel's own row is the answer, so callers after the route outside the tunnel
// must ask before those are added.
Result<MibIpForwardRow2> best_route(const IpAddr& destination) {
    MibIpForwardRow2 row;
    SockaddrInet source;
    const std::uint32_t code =
        platform::get_best_route2(nullptr, 0, nullptr, SockaddrInet::from(destination), 0, row, source);
    NOLT_TRY_VOID(check_win32(code, "GetBestRoute2"));
    return row;
}

// Applies the servers of one family and skips the others: given two IPv4 servers and one IPv6
// server with `ipv6` false, the text is the two IPv4 addresses joined by a comma. `call` only
// names the operation in an error.
Status set_dns(const platform::Guid& guid, const std::vector<IpAddr>& servers, bool ipv6, std::string_view call) {
    std::string text;
    for (const auto& s : servers) {
        if (s.is_v6() != ipv6) continue;
        if (!text.empty()) text += ',';
        text += s.to_string();
    }
    platform::DnsInterfaceSettings settings;
    settings.version = platform::kDnsInterfaceSettingsVersion1;
    // The name-server flag is set even when no server matched, so that an empty text is applied
    // and clears the list instead of being passed over. The IPv6 flag picks which family's
    // settings are written.
    settings.flags = platform::kDnsSettingNameserver | (ipv6 ? platform::kDnsSettingIpv6 : 0);
    settings.name_server = platform::widen_path(text);
    return check_win32(platform::set_interface_dns_settings(guid, settings), call);
}

std::string zone_text(const std::array<std::uint32_t, 16>& zones) {
    return fmt::format("[{}]", fmt::join(zones, ", "));
}

}  // namespace

// Deleting a route finds it by interface, prefix and next hop, so an undo must build its row from
// the same arguments as the add. The prefix length is not checked here against the family's limit
// of 32 or 128.
MibIpForwardRow2 build_forward_row(std::uint64_t luid, const IpAddr& prefix, std::uint8_t prefix_len,
                                   const std::optional<IpAddr>& next_hop) {
    MibIpForwardRow2 row{};
    row.interface_luid = luid;
    // Index 0 leaves the LUID alone to name the interface.
    row.interface_index = 0;
    row.destination_prefix.prefix = SockaddrInet::from(prefix);
    row.destination_prefix.prefix_length = prefix_len;
    // An unspecified next hop makes the route on-link: packets go straight out of the interface
    // with no gateway.
    row.next_hop = SockaddrInet::from(next_hop ? *next_hop : unspecified_like(prefix));
    row.site_prefix_length = 0;
    // Infinite lifetimes keep Windows from ageing the route out while it is still needed.
    row.valid_lifetime = platform::kInfiniteLifetime;
    row.preferred_lifetime = platform::kInfiniteLifetime;
    // Between routes with equally long prefixes Windows compares route metric plus interface
    // metric. On an interface that set_tunnel_interface_metric has set to 1, the total is 1 + 1 =
    // 2.
    row.metric = 1;
    row.protocol = platform::kMibIpProtoNetmgmt;
    return row;
}

// On false the route that was there stays as it is, and the metric and lifetimes in `row` are not
// applied to it. A caller that later undoes its work needs this answer to leave alone a route it
// did not create.
Result<bool> add_forward_route_new(const MibIpForwardRow2& row) {
    const std::uint32_t code = platform::create_ip_forward_entry2(row);
    if (code == platform::kErrorObjectAlreadyExists) return false;
    NOLT_TRY_VOID(check_win32(code, "CreateIpForwardEntry2"));
    return true;
}

Status add_forward_route(const MibIpForwardRow2& row) {
    NOLT_TRY(bool created, add_forward_route_new(row));
    (void)created;
    return {};
}

// Can be repeated: a second delete of the same row, or one after the route went away with its
// adapter, is answered with "not found" and still succeeds.
Status delete_forward_route(const MibIpForwardRow2& row) {
    const std::uint32_t code = platform::delete_ip_forward_entry2(row);
    if (code == platform::kErrorNotFound) return {};
    return check_win32(code, "DeleteIpForwardEntry2");
}

Result<PhysicalGateway> find_physical_gateway(bool ipv6) {
    NOLT_TRY(MibIpForwardRow2 row, best_route(ipv6 ? kGatewayProbeV6 : kGatewayProbe));
    const auto hop = row.next_hop.to_address();
    // An on-link best route has an unspecified next hop, so there is no gateway to hand back and
    // the lookup fails. The kind of interface is not tested.
    if (!hop || hop->is_v6() != ipv6 || hop->is_unspecified()) return fail(Error("no physical default gateway found"));
    return PhysicalGateway{*hop, row.interface_luid};
}

// Accepts an on-link route too, unlike find_physical_gateway, since only the interface matters
// here.
Result<std::uint64_t> best_route_luid(const IpAddr& destination) {
    NOLT_TRY(MibIpForwardRow2 row, best_route(destination));
    return row.interface_luid;
}

// Has two layers to check: an error means the call failed, while success with an empty optional
// means the interface row does not exist. Family and LUID together are the key of the lookup.
Result<std::optional<MibIpInterfaceRow>> get_ip_interface_entry(std::uint64_t luid, std::uint16_t family) {
    MibIpInterfaceRow row{};
    row.family = family;
    row.interface_luid = luid;
    const std::uint32_t code = platform::get_ip_interface_entry(row);
    if (code == platform::kErrorNotFound) return std::optional<MibIpInterfaceRow>();
    NOLT_TRY_VOID(check_win32(code, "GetIpInterfaceEntry"));
    return std::optional<MibIpInterfaceRow>(row);
}

// Only "not found" becomes false. Any other failure stays an error, so a failed query is not
// mistaken for an adapter without IPv6.
Result<bool> adapter_has_ipv6(std::uint64_t luid) {
    NOLT_TRY(auto row, get_ip_interface_entry(luid, platform::kAfInet6));
    return row.has_value();
}

// `as_read` must be the row as Windows filled it in, before any edit, because the probes start
// from it. The code is saved before they run, so the caller gets the first failure even if a probe
// then succeeds.
Status set_ip_interface_entry(const MibIpInterfaceRow& row, const MibIpInterfaceRow& as_read) {
    const std::uint32_t code = platform::set_ip_interface_entry(row);
    if (code != 0 && std::getenv("NOLT_IFMETRIC_DEBUG") != nullptr) run_ifmetric_probes(as_read);
    return check_win32(code, "SetIpInterfaceEntry");
}

Status set_tunnel_interface_metric(const MibIpInterfaceRow& as_read) {
    // Both tests are needed: an automatic metric that happens to be 1 can be recalculated by
    // Windows later, so it still has to be fixed.
    if (!as_read.use_automatic_metric && as_read.metric == 1) return {};
    MibIpInterfaceRow row = as_read;
    // Windows refuses to set an IPv4 interface row whose site prefix length is not 0, yet the row
    // it returns from a read can hold another value.
    row.site_prefix_length = 0;
    row.nl_mtu = 0;
    // With the automatic metric left on, Windows would work out its own value and the 1 below
    // would have no effect.
    row.use_automatic_metric = false;
    row.metric = 1;
    return set_ip_interface_entry(row, as_read);
}

// The two calls are not atomic: if the IPv6 one fails, the IPv4 servers are already in place, and
// the caller has to clear them. A list with no IPv6 server leaves the adapter's IPv6 setting
// untouched.
Status set_adapter_dns(const platform::Guid& guid, const std::vector<IpAddr>& servers) {
    // The IPv4 call always runs, so an empty list clears as the clearing call does; the IPv6
    // servers go in a call of their own, as a name-server text without the IPv6 flag must
    // hold IPv4 addresses only.
    NOLT_TRY_VOID(set_dns(guid, servers, false, "SetInterfaceDnsSettings"));
    if (std::any_of(servers.begin(), servers.end(), [](const IpAddr& a) { return a.is_v6(); }))
        NOLT_TRY_VOID(set_dns(guid, servers, true, "SetInterfaceDnsSettings"));
    return {};
}

// `servers` must be the list that was set. Its addresses are not compared with the adapter's; they
// only decide whether the IPv6 call is made. A failed IPv4 clear returns before the IPv6 one is
// tried.
Status clear_adapter_dns(const platform::Guid& guid, const std::vector<IpAddr>& servers) {
    NOLT_TRY_VOID(set_dns(guid, {}, false, "SetInterfaceDnsSettings (clear)"));
    if (std::any_of(servers.begin(), servers.end(), [](const IpAddr& a) { return a.is_v6(); }))
        NOLT_TRY_VOID(set_dns(guid, {}, true, "SetInterfaceDnsSettings (clear)"));
    return {};
}

Result<std::uint64_t> interface_index_to_luid(std::uint32_t index) {
    std::uint64_t luid = 0;
    NOLT_TRY_VOID(check_win32(platform::convert_interface_index_to_luid(index, luid), "ConvertInterfaceIndexToLuid"));
    return luid;
}

Result<std::string> adapter_name_by_index(std::uint32_t index) {
    constexpr std::uint32_t kFamily = 0;  // AF_UNSPEC
    constexpr std::uint32_t kFlags = 15;  // skip unicast, anycast, multicast, DNS servers
    std::uint32_t size = 0;
    // The first call passes no list and only learns the size, so "buffer overflow" is its expected
    // answer. The second fills the list and is not repeated if adapters were added in between.
    const std::uint32_t first = platform::get_adapters_addresses(kFamily, kFlags, nullptr, size);
    if (first != 0 && first != platform::kErrorBufferOverflow) {
        NOLT_TRY_VOID(check_win32(first, "GetAdaptersAddresses"));
    }
    std::vector<platform::IpAdapterAddresses> list;
    NOLT_TRY_VOID(check_win32(platform::get_adapters_addresses(kFamily, kFlags, &list, size), "GetAdaptersAddresses"));
    for (const auto& a : list) {
        if (a.if_index != index) continue;
        // Checked only for the adapter that matched, so a malformed name on another adapter does
        // not spoil the lookup.
        if (!utf8::is_valid(a.adapter_name)) return fail(Error("adapter name is not valid UTF-8"));
        return a.adapter_name;
    }
    return fail(make_error("no adapter with interface index {}", index));
}

Result<platform::Guid> parse_adapter_guid(std::string_view text) {
    std::string_view inner = text;
    // Braces come off only as a pair: 38 characters in braces become 36, while a text with a
    // single brace keeps it and fails the length test. The size test comes first because front()
    // and back() need a non-empty text.
    if (inner.size() >= 2 && inner.front() == '{' && inner.back() == '}') inner = inner.substr(1, inner.size() - 2);
    // The length is tested first, which keeps the indexes up to 23 in range. Groups of 8, 4, 4, 4
    // and 12 digits put the dashes at 8, 13, 18 and 23.
    const bool shaped = inner.size() == 36 && inner[8] == '-' && inner[13] == '-' && inner[18] == '-' && inner[23] == '-';
    std::optional<platform::Guid> guid;
    // Only text of the right shape is parsed, which is why a failure here can be reported as a bad
    // digit and any other as a wrong form. The count in that message is taken after the braces are
    // removed.
    if (shaped) guid = platform::Guid::parse(inner);
    if (!guid)
        return fail(make_error("invalid adapter GUID '{}': {}", text,
                               shaped ? "invalid hexadecimal digit"
                                      : fmt::format("expected 36 characters in the 8-4-4-4-12 form, found {}",
                                                    inner.size())));
    return *guid;
}

// A LUID that no interface has is an error here, not an answer of its own as in adapter_present.
Status check_adapter_up(std::uint64_t luid) {
    platform::MibIfRow2 row{};
    row.interface_luid = luid;
    NOLT_TRY_VOID(check_win32(platform::get_if_entry2(row), "GetIfEntry2"));
    if (row.oper_status != platform::kIfOperStatusUp)
        return fail(make_error("adapter is not up (OperStatus {})", row.oper_status));
    return {};
}

Result<AdapterPresence> adapter_present(std::uint64_t luid, const std::optional<platform::Guid>& guid) {
    platform::MibIfRow2 row{};
    row.interface_luid = luid;
    const std::uint32_t code = platform::get_if_entry2(row);
    // Only these two codes count as gone. Other failures are returned as errors, so that a caller
    // does not take a failed query for a removed adapter.
    if (code == platform::kErrorFileNotFound || code == platform::kErrorNotFound) return AdapterPresence::Gone;
    NOLT_TRY_VOID(check_win32(code, "GetIfEntry2"));
    // Without a recorded GUID this test is skipped, and a new interface that took over the LUID is
    // reported as present.
    if (guid && row.interface_guid != *guid) return AdapterPresence::Replaced;
    return AdapterPresence::Present;
}

std::string sockaddr_text(const SockaddrInet& a) {
    if (auto addr = a.to_address()) return addr->to_string();
    return fmt::format("(family {})", a.family);
}

// --- diagnostics

bool prefix_contains(const MibIpForwardRow2& row, const IpAddr& address) {
    // Compares whole bytes first, then the remaining bits. The family is checked before that, as
    // bytes of different families cannot be compared. A /0 row compares nothing and so contains
    // every address of its family.
    const auto& p = row.destination_prefix;
    if (p.prefix.family != (address.is_v6() ? platform::kAfInet6 : platform::kAfInet)) return false;
    const unsigned max = address.is_v6() ? 128 : 32;
    if (p.prefix_length > max) return false;
    const auto a = SockaddrInet::from(address);
    // For a /20 this gives 2 whole bytes and 4 remaining bits.
    const unsigned whole = p.prefix_length / 8, rest = p.prefix_length % 8;
    if (!std::equal(a.addr.begin(), a.addr.begin() + whole, p.prefix.addr.begin())) return false;
    // Needed before the indexing below: for a /128, `whole` is 16, one past the last address byte.
    if (rest == 0) return true;
    // With 4 bits left, 0xFF << 4 is 0xFF0, and the cast cuts it to 0xF0. A third byte of 0x1F
    // then matches a prefix byte of 0x10, and 0x20 does not.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a.addr[whole] & mask) == (p.prefix.addr[whole] & mask);
}

// Only the variable's presence counts; its value is not read.
void route_debug_if_enabled(const IpAddr& destination, std::uint64_t expected_luid) {
    if (std::getenv("NOLT_ROUTE_DEBUG") != nullptr) dump_route_debug(destination, expected_luid);
}

// A failed query is logged and the dump carries on with the next one, so one refusal does not hide
// the rest. Windows is asked directly, not through best_route, to log the bare error code.
void dump_route_debug(const IpAddr& destination, std::uint64_t expected_luid) {
    const std::uint16_t family = destination.is_v6() ? platform::kAfInet6 : platform::kAfInet;
    MibIpForwardRow2 row;
    SockaddrInet source;
    const std::uint32_t code =
        platform::get_best_route2(nullptr, 0, nullptr, SockaddrInet::from(destination), 0, row, source);
    if (code == 0) {
        std::uint64_t converted = 0;
        // A cross-check: the row's index is turned back into a LUID and printed beside the row's
        // own, so that a mismatch between the two shows up.
        const bool ok = platform::convert_interface_index_to_luid(row.interface_index, converted) == 0;
        if (!ok) converted = 0;
        NOLT_WARN("route debug: best route for {}: if_index={} luid={:#x} (index->luid {}{:#x}) next_hop={} metric={} "
                  "protocol={} valid_lifetime={} age={}",
                  destination.to_string(), row.interface_index, row.interface_luid, ok ? "" : "(failed) ", converted,
                  sockaddr_text(row.next_hop), row.metric, row.protocol, row.valid_lifetime, row.age);
    } else {
        NOLT_WARN("route debug: GetBestRoute2 for {} failed: Win32 error {}", destination.to_string(), code);
    }
    // From here on the expected adapter is described, whichever interface the best route uses.
    platform::MibIfRow2 ifrow{};
    ifrow.interface_luid = expected_luid;
    if (const std::uint32_t c = platform::get_if_entry2(ifrow); c == 0)
        NOLT_WARN("route debug: adapter state: oper_status={} if_type={} media_connect_state={}", ifrow.oper_status,
                  ifrow.type, ifrow.media_connect_state);
    else
        NOLT_WARN("route debug: GetIfEntry2 for the adapter failed: Win32 error {}", c);
    // Both families are shown whatever the destination's, since an adapter can have a row for one
    // and lack the other.
    for (std::uint16_t f : {platform::kAfInet, platform::kAfInet6}) {
        auto entry = get_ip_interface_entry(expected_luid, f);
        if (!entry) NOLT_WARN("route debug: GetIpInterfaceEntry for family {} failed: {}", f, entry.error().one_line());
        else if (!*entry) NOLT_WARN("route debug: adapter has no ip-interface row for family {}", f);
        else
            NOLT_WARN("route debug: adapter ip-interface (family {}): metric={} automatic_metric={}", f, (*entry)->metric,
                      (*entry)->use_automatic_metric);
    }
    dump_forward_rows(destination, family, expected_luid);
}

void dump_forward_rows(const IpAddr& destination, std::uint16_t family, std::uint64_t expected_luid) {
    std::vector<MibIpForwardRow2> table;
    if (const std::uint32_t code = platform::get_ip_forward_table2(family, table); code != 0) {
        NOLT_WARN("route debug: GetIpForwardTable2 failed: Win32 error {}", code);
        return;
    }
    std::vector<MibIpForwardRow2> kept;
    for (const auto& r : table)
        if (prefix_contains(r, destination)) kept.push_back(r);
    // Longest prefix first, as Windows prefers it: a /32 is listed before a /24, and a /0 comes
    // last. Rows of equal length keep the table's order and are not sorted by metric, so the first
    // line need not be the route in use.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.destination_prefix.prefix_length > b.destination_prefix.prefix_length;
    });
    NOLT_WARN("route debug: {} forward-table row(s) contain {} (expected adapter luid {:#x}):", kept.size(),
              destination.to_string(), expected_luid);
    for (const auto& r : kept)
        NOLT_WARN("route debug:   {}/{} via {} luid={:#x} if_index={} metric={} protocol={} valid_lifetime={} "
                  "preferred_lifetime={} age={} loopback={} publish={} immortal={}",
                  sockaddr_text(r.destination_prefix.prefix), r.destination_prefix.prefix_length,
                  sockaddr_text(r.next_hop), r.interface_luid, r.interface_index, r.metric, r.protocol,
                  r.valid_lifetime, r.preferred_lifetime, r.age, r.loopback, r.publish, r.immortal);
}

// The probes are real writes, not dry runs. All four carry the metric settings as read, so one
// that succeeds writes the earlier metric back and does not apply the one the caller wanted.
void run_ifmetric_probes(const MibIpInterfaceRow& r) {
    NOLT_WARN(
        "ifmetric debug: Get-filled MIB_IPINTERFACE_ROW fields: Family={} InterfaceLuid={:#x} InterfaceIndex={} "
        "MaxReassemblySize={} InterfaceIdentifier={} MinRouterAdvertisementInterval={} "
        "MaxRouterAdvertisementInterval={} AdvertisingEnabled={} ForwardingEnabled={} WeakHostSend={} "
        "WeakHostReceive={} UseAutomaticMetric={} UseNeighborUnreachabilityDetection={} "
        "ManagedAddressConfigurationSupported={} OtherStatefulConfigurationSupported={} AdvertiseDefaultRoute={} "
        "RouterDiscoveryBehavior={} DadTransmits={} BaseReachableTime={} RetransmitTime={} "
        "PathMtuDiscoveryTimeout={} LinkLocalAddressBehavior={} LinkLocalAddressTimeout={} ZoneIndices={} "
        "SitePrefixLength={} Metric={} NlMtu={} Connected={} SupportsWakeUpPatterns={} SupportsNeighborDiscovery={} "
        "SupportsRouterDiscovery={} ReachableTime={} TransmitOffload={:#x} ReceiveOffload={:#x} "
        "DisableDefaultRoutes={}",
        r.family, r.interface_luid, r.interface_index, r.max_reassembly_size, r.interface_identifier,
        r.min_router_advertisement_interval, r.max_router_advertisement_interval, r.advertising_enabled,
        r.forwarding_enabled, r.weak_host_send, r.weak_host_receive, r.use_automatic_metric,
        r.use_neighbor_unreachability_detection, r.managed_address_configuration_supported,
        r.other_stateful_configuration_supported, r.advertise_default_route, r.router_discovery_behavior,
        r.dad_transmits, r.base_reachable_time, r.retransmit_time, r.path_mtu_discovery_timeout,
        r.link_local_address_behavior, r.link_local_address_timeout, zone_text(r.zone_indices), r.site_prefix_length,
        r.metric, r.nl_mtu, r.connected, r.supports_wake_up_patterns, r.supports_neighbor_discovery,
        r.supports_router_discovery, r.reachable_time, r.transmit_offload, r.receive_offload, r.disable_default_routes);
    // This row starts from the system's initializer and takes only the key and the metric settings
    // from the row read. If it succeeds where the others fail, some other field from the read is
    // what Windows refuses.
    MibIpInterfaceRow c;
    platform::initialize_ip_interface_entry(c);
    c.family = r.family;
    c.interface_luid = r.interface_luid;
    c.use_automatic_metric = r.use_automatic_metric;
    c.metric = r.metric;
    // `b` and `d` each differ from `a` in a single field, so a different result points to that
    // field. All three keep the site prefix length as read, which set_tunnel_interface_metric sets
    // to 0.
    MibIpInterfaceRow a = r, b = r, d = r;
    b.nl_mtu = 0;
    d.interface_index = 0;
    const std::pair<const char*, const MibIpInterfaceRow*> probes[] = {{"a) unmodified Get row", &a},
                                                                        {"b) Get row with NlMtu=0", &b},
                                                                        {"c) InitializeIpInterfaceEntry row", &c},
                                                                        {"d) Get row with InterfaceIndex=0", &d}};
    for (const auto& [label, row] : probes) {
        const std::uint32_t code = platform::set_ip_interface_entry(*row);
        if (code == 0) NOLT_WARN("ifmetric debug: probe {}: SUCCESS", label);
        else NOLT_WARN("ifmetric debug: probe {}: Win32 error {}", label, code);
    }
}

}  // namespace nolt::windows
