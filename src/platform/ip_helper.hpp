#pragma once
// The IP Helper calls the client makes: forward routes (create, delete, enumerate, best
// route), interface rows and their metrics, interface entries (status and type), unicast
// address entries with their duplicate-address state, index/LUID conversion and the
// per-adapter DNS settings. Each returns the Windows code (0 on success).
//
// Here the machine's IP state is a model that outlives the process: a file in a folder only
// its owner may touch (NOLT_IP_HELPER_DIR, default /run/nolt-ip-helper), read and written
// under a lock by every call, so a second process sees the routes and metrics a crashed one
// left. The interfaces are the network links of the calling process's namespace as the
// kernel lists them (index, name, type, up or down), each with the same LUID the adapter list
// reports and a stable GUID derived from its name; what Windows keeps per interface and Linux
// does not (metrics, interface rows, DNS servers) lives in the model. Unicast addresses are
// the kernel's, each Preferred unless the model says otherwise. Routes are the model's own,
// beside the kernel's main table, which lookups see but no call changes. Inside a network
// namespace of its own, NOLT_IP_HELPER_ROUTES=kernel makes the route calls change the
// kernel's main table instead, so traffic follows the routes the client installs.
//
// The backend is replaceable (`ScopedIpHelperBackend`): tests install an in-memory model with
// the interfaces, routes and failures they need, and a backend that reads and writes the
// kernel's own routes can take the model's place without changing any caller.
#include "platform/guid.hpp"
#include "platform/platform.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace nolt::platform {

inline constexpr std::uint32_t kErrorNotFound = 1168;             // ERROR_NOT_FOUND
inline constexpr std::uint32_t kErrorObjectAlreadyExists = 5010;  // ERROR_OBJECT_ALREADY_EXISTS
inline constexpr std::uint32_t kErrorProcNotFound = 127;          // ERROR_PROC_NOT_FOUND
inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;
inline constexpr std::uint32_t kIfOperStatusUp = 1;
inline constexpr std::uint32_t kIfOperStatusDown = 2;
inline constexpr std::uint32_t kMibIpProtoNetmgmt = 3;
inline constexpr std::uint32_t kInfiniteLifetime = 0xFFFFFFFFu;

// NL_DAD_STATE.
enum class DadState : std::uint32_t { Invalid = 0, Tentative = 1, Duplicate = 2, Deprecated = 3, Preferred = 4 };

// SOCKADDR_INET: family 2 keeps its four bytes first in `addr`, family 23 all sixteen.
struct SockaddrInet {
    std::uint16_t family = 0;
    std::array<std::uint8_t, 16> addr{};
    std::uint32_t scope_id = 0;

    static SockaddrInet from(const boost::asio::ip::address& a);
    // Nothing for a family other than 2 and 23.
    std::optional<boost::asio::ip::address> to_address() const;
    bool operator==(const SockaddrInet&) const = default;
};

struct IpAddressPrefix {
    SockaddrInet prefix;
    std::uint8_t prefix_length = 0;
    bool operator==(const IpAddressPrefix&) const = default;
};

// MIB_IPFORWARD_ROW2.
struct MibIpForwardRow2 {
    std::uint64_t interface_luid = 0;
    std::uint32_t interface_index = 0;
    IpAddressPrefix destination_prefix;
    SockaddrInet next_hop;
    std::uint8_t site_prefix_length = 0;
    std::uint32_t valid_lifetime = 0;
    std::uint32_t preferred_lifetime = 0;
    std::uint32_t metric = 0;
    std::uint32_t protocol = 0;
    bool loopback = false;
    bool autoconfigure_address = false;
    bool publish = false;
    bool immortal = false;
    std::uint32_t age = 0;
    std::uint32_t origin = 0;
    bool operator==(const MibIpForwardRow2&) const = default;
};

// MIB_IPINTERFACE_ROW, every field in declaration order.
struct MibIpInterfaceRow {
    std::uint16_t family = 0;
    std::uint64_t interface_luid = 0;
    std::uint32_t interface_index = 0;
    std::uint32_t max_reassembly_size = 0;
    std::uint64_t interface_identifier = 0;
    std::uint32_t min_router_advertisement_interval = 0;
    std::uint32_t max_router_advertisement_interval = 0;
    bool advertising_enabled = false;
    bool forwarding_enabled = false;
    bool weak_host_send = false;
    bool weak_host_receive = false;
    bool use_automatic_metric = false;
    bool use_neighbor_unreachability_detection = false;
    bool managed_address_configuration_supported = false;
    bool other_stateful_configuration_supported = false;
    bool advertise_default_route = false;
    std::int32_t router_discovery_behavior = 0;
    std::uint32_t dad_transmits = 0;
    std::uint32_t base_reachable_time = 0;
    std::uint32_t retransmit_time = 0;
    std::uint32_t path_mtu_discovery_timeout = 0;
    std::int32_t link_local_address_behavior = 0;
    std::uint32_t link_local_address_timeout = 0;
    std::array<std::uint32_t, 16> zone_indices{};
    std::uint32_t site_prefix_length = 0;
    std::uint32_t metric = 0;
    std::uint32_t nl_mtu = 0;
    bool connected = false;
    bool supports_wake_up_patterns = false;
    bool supports_neighbor_discovery = false;
    bool supports_router_discovery = false;
    std::uint32_t reachable_time = 0;
    std::uint8_t transmit_offload = 0;
    std::uint8_t receive_offload = 0;
    bool disable_default_routes = false;
    bool operator==(const MibIpInterfaceRow&) const = default;
};

// MIB_IF_ROW2, the members the client reads.
struct MibIfRow2 {
    std::uint64_t interface_luid = 0;
    std::uint32_t interface_index = 0;
    Guid interface_guid;
    std::uint32_t type = 0;
    std::uint32_t oper_status = 0;
    std::uint32_t media_connect_state = 0;
};

// MIB_UNICASTIPADDRESS_ROW.
struct MibUnicastIpAddressRow {
    SockaddrInet address;
    std::uint64_t interface_luid = 0;
    std::uint32_t interface_index = 0;
    std::uint32_t prefix_origin = 0;
    std::uint32_t suffix_origin = 0;
    std::uint32_t valid_lifetime = 0;
    std::uint32_t preferred_lifetime = 0;
    std::uint8_t on_link_prefix_length = 0;
    bool skip_as_source = false;
    DadState dad_state = DadState::Invalid;
    std::uint32_t scope_id = 0;
    std::int64_t creation_time_stamp = 0;
};

inline constexpr std::uint32_t kDnsInterfaceSettingsVersion1 = 1;
inline constexpr std::uint64_t kDnsSettingIpv6 = 0x1;
inline constexpr std::uint64_t kDnsSettingNameserver = 0x2;

// DNS_INTERFACE_SETTINGS (version 1); the members the client leaves zero are kept so a
// caller that sets one is seen.
struct DnsInterfaceSettings {
    std::uint32_t version = 0;
    std::uint64_t flags = 0;
    std::u16string domain;
    std::u16string name_server;
    std::u16string search_list;
    std::uint32_t registration_enabled = 0;
    std::uint32_t register_adapter_name = 0;
    std::uint32_t enable_llmnr = 0;
    std::uint32_t query_adapter_name = 0;
    std::u16string profile_name_server;
};

// One interface of the model.
struct ModelInterface {
    std::uint32_t index = 0;
    std::uint64_t luid = 0;
    Guid guid;
    std::string name;
    std::uint32_t type = 0;
    std::uint32_t oper_status = kIfOperStatusUp;
    std::uint32_t media_connect_state = 1;  // MediaConnectStateConnected
    // Absent: the interface has no IP interface of that family.
    std::optional<MibIpInterfaceRow> ipv4;
    std::optional<MibIpInterfaceRow> ipv6;
    // The DNS servers as last set: the name-server text of each family's call.
    std::u16string dns_ipv4;
    std::u16string dns_ipv6;
};

struct ModelAddress {
    std::uint64_t luid = 0;
    boost::asio::ip::address address;
    std::uint8_t prefix_length = 0;
    DadState dad_state = DadState::Preferred;
};

// The whole IP state of a machine as the model keeps it.
struct IpHelperModel {
    std::vector<ModelInterface> interfaces;
    std::vector<ModelAddress> addresses;
    std::vector<MibIpForwardRow2> routes;
    // The system's own routes (the kernel's main table): seen by lookups and enumeration,
    // never changed through the model.
    std::vector<MibIpForwardRow2> system_routes;

    ModelInterface* find_luid(std::uint64_t luid);
    ModelInterface* find_index(std::uint32_t index);
};

// The NET_LUID of a link, as the adapter list forms it: type in bits 48-63, index in 24-47.
std::uint64_t luid_of(std::uint32_t if_type, std::uint32_t index);
// The interface GUID of a link of this system, from its name and index: stable for the
// link's life, and new for a link made again under the same name (a new index), as Windows
// gives a new GUID to each adapter created without a requested one.
Guid interface_guid_of(std::string_view name, std::uint32_t index);

// Where the calls go. The default is the file-backed model described at the top.
class IpHelperBackend {
public:
    virtual ~IpHelperBackend() = default;
    // Runs `op` over the state; `changed` set by `op` makes the change last.
    virtual std::uint32_t with_state(const std::function<std::uint32_t(IpHelperModel&, bool& changed)>& op) = 0;
    // Called with the name of every call before it does its work; a nonzero answer is that
    // call's result.
    virtual std::uint32_t on_call(const char*) { return 0; }
    // Routes are created in and deleted from the kernel's main table instead of the model.
    virtual bool kernel_routes() const { return false; }
    // Whether the system has the call at all: a Windows build older than the call has no
    // such function in iphlpapi.dll, and a call made anyway answers ERROR_PROC_NOT_FOUND.
    virtual bool has_call(const char*) const { return true; }
};

// Test hook: while alive, every call works on this backend.
class ScopedIpHelperBackend {
public:
    explicit ScopedIpHelperBackend(std::shared_ptr<IpHelperBackend> backend);
    ~ScopedIpHelperBackend();
    ScopedIpHelperBackend(const ScopedIpHelperBackend&) = delete;
    ScopedIpHelperBackend& operator=(const ScopedIpHelperBackend&) = delete;
};

// An in-memory backend over a model the test builds and inspects; `fail` makes the named
// call ("CreateIpForwardEntry2", ...) answer that code instead of doing its work.
class MemoryIpHelper final : public IpHelperBackend {
public:
    IpHelperModel model;
    std::map<std::string, std::uint32_t> fail;
    // Every call by name, in order.
    std::vector<std::string> calls;
    // Calls this system lacks, by name ("SetInterfaceDnsSettings" on a build before 2004).
    std::set<std::string> missing;
    std::uint32_t with_state(const std::function<std::uint32_t(IpHelperModel&, bool& changed)>& op) override;
    std::uint32_t on_call(const char* call) override;
    bool has_call(const char* call) const override { return !missing.contains(call); }
};

// The folder of the file-backed model.
std::filesystem::path ip_helper_state_dir();

// --- the calls
std::uint32_t create_ip_forward_entry2(const MibIpForwardRow2& row);
std::uint32_t delete_ip_forward_entry2(const MibIpForwardRow2& row);
// family 0 (AF_UNSPEC), 2 or 23.
std::uint32_t get_ip_forward_table2(std::uint16_t family, std::vector<MibIpForwardRow2>& table);
// Longest prefix first, then the lowest route metric plus interface metric; down interfaces
// carry no route. ERROR_NETWORK_UNREACHABLE (1231) when nothing matches.
std::uint32_t get_best_route2(const std::uint64_t* interface_luid, std::uint32_t interface_index,
                              const SockaddrInet* source, const SockaddrInet& destination,
                              std::uint32_t sort_options, MibIpForwardRow2& best_route, SockaddrInet& best_source);
// Family and InterfaceLuid (or InterfaceIndex) name the row; ERROR_NOT_FOUND without one.
std::uint32_t get_ip_interface_entry(MibIpInterfaceRow& row);
std::uint32_t set_ip_interface_entry(const MibIpInterfaceRow& row);
void initialize_ip_interface_entry(MibIpInterfaceRow& row);
// InterfaceLuid (or InterfaceIndex) names the interface; ERROR_FILE_NOT_FOUND without one.
std::uint32_t get_if_entry2(MibIfRow2& row);
std::uint32_t convert_interface_index_to_luid(std::uint32_t index, std::uint64_t& luid);
std::uint32_t convert_interface_luid_to_index(std::uint64_t luid, std::uint32_t& index);
// Address and InterfaceLuid name the row; ERROR_FILE_NOT_FOUND while it is not there.
std::uint32_t get_unicast_ip_address_entry(MibUnicastIpAddressRow& row);
std::uint32_t set_unicast_ip_address_entry(const MibUnicastIpAddressRow& row);
// Adds the address on InterfaceLuid with OnLinkPrefixLength; of the row only those, the
// address and DadState are taken, the rest are the system's defaults (infinite lifetimes).
// ERROR_OBJECT_ALREADY_EXISTS when the interface has it already, ERROR_NOT_FOUND without
// the interface. The file-backed model's addresses are the kernel's, so there an added one
// lasts only as long as the call; the in-memory model keeps it.
std::uint32_t create_unicast_ip_address_entry(const MibUnicastIpAddressRow& row);
std::uint32_t set_interface_dns_settings(const Guid& interface_guid, const DnsInterfaceSettings& settings);
// Whether this system has SetInterfaceDnsSettings, which came with Windows 10 version 2004
// (build 19041). Under Wine, which lacks it, the answer is yes: there every IP Helper write
// answers ERROR_NOT_SUPPORTED when made, so a run gets as far as those let it. Here the
// model has it unless the backend lacks it.
bool has_set_interface_dns_settings();

inline constexpr std::uint32_t kErrorNetworkUnreachable = 1231;

}  // namespace nolt::platform
