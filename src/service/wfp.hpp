/*
 * Defines the vocabulary the filter code shares: conditions and specs that describe a filter,
 * operation tables, move-only guards, and the install, sweep and wipe functions. Builders return
 * ordered lists of specs; an install function turns a list into keyed engine filters and returns a
 * guard holding the open handle. The session blocks travel as five guards in one struct, and the
 * tunnel groups outrank them by weight for a single adapter. Deleting filters is a separate,
 * explicit step, since the end of a guard leaves them installed.
 */
#pragma once
// The service's filters: the primitives over the filtering engine, content-derived keys,
// all-or-nothing groups with guards, the leak-protection blocks a Connect installs, the
// tunnel permits, and the wipe of every filter of the service's provider.
//
// Group logic reaches the engine only through small tables of operations, so tests drive
// it with fakes; the production tables bind the platform layer.
#include "common/result.hpp"
#include "platform/filtering_engine.hpp"
#include "platform/guid.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nolt::service {

using platform::EngineHandle;
using platform::Guid;

// Stamped on each filter built here and compared by the sweep and the wipe to find the service's
// own filters. It is also hashed into each key, so after a change of value, filters installed
// under the old one would no longer be recognised.
inline constexpr Guid kProviderKey{0x7A4C1D2E, 0x9F3B, 0x4C5A, {0x8E, 0x6D, 0x2B, 0x1A, 0x0F, 0x9E, 0x8D, 0x7C}};
inline constexpr Guid kSublayerKey{0x3E5F8A1C, 0x6B2D, 0x4E7F, {0x9A, 0x0C, 0x1D, 0x3E, 0x5F, 0x7B, 0x9A, 0x2C}};
// The highest value 16 bits hold; the engine evaluates sublayers from the highest weight down.
inline constexpr std::uint16_t kSublayerWeight = 0xFFFF;

// Within the sublayer the matching filter with the highest weight decides. Outbound exceptions use
// kW1 over blocks at kW2. The inbound group sits one step lower, permits at kW2 and block at kW3,
// which leaves kW1 for the tunnel block that must beat its LAN permits.
inline constexpr std::uint64_t kW1 = ~std::uint64_t{0};
inline constexpr std::uint64_t kW2 = ~std::uint64_t{0} - 1;
inline constexpr std::uint64_t kW3 = ~std::uint64_t{0} - 2;

using Ipv4 = std::array<std::uint8_t, 4>;  // network order
using Ipv6 = std::array<std::uint8_t, 16>;

namespace cond {
struct Loopback {
    bool operator==(const Loopback&) const = default;
};
struct Protocol {
    std::uint8_t value;
    bool operator==(const Protocol&) const = default;
};
struct RemotePort {
    std::uint16_t value;
    bool operator==(const RemotePort&) const = default;
};
struct LocalPort {
    std::uint16_t value;
    bool operator==(const LocalPort&) const = default;
};
// Ties a filter to one adapter by its LUID. The LUID is hashed, so the same permit for another
// adapter has another key.
struct LocalInterface {
    std::uint64_t luid;
    bool operator==(const LocalInterface&) const = default;
};
struct RemoteAddr {
    Ipv4 addr;
    bool operator==(const RemoteAddr&) const = default;
};
struct RemoteSubnet {
    Ipv4 addr;
    std::uint8_t prefix;
    bool operator==(const RemoteSubnet&) const = default;
};
struct RemoteSubnetV6 {
    Ipv6 addr;
    std::uint8_t prefix;
    bool operator==(const RemoteSubnetV6&) const = default;
};
}  // namespace cond

// The variant index is the condition's tag, which enters the filter key.
using FilterCondition = std::variant<cond::Loopback, cond::Protocol, cond::RemotePort, cond::LocalPort,
                                     cond::LocalInterface, cond::RemoteAddr, cond::RemoteSubnet, cond::RemoteSubnetV6>;

// An empty condition list matches all traffic at the layer, which is how the catch-all blocks are
// written. Conditions on different fields must all hold for the filter to match.
struct FilterSpec {
    std::vector<FilterCondition> conditions;
    std::string name;
    std::string description;
    Guid layer;
    std::uint64_t weight = 0;
    std::uint32_t action = 0;
};

using KeySet = std::set<Guid>;
// The provider is empty for a filter that names none, so test it before comparing.
struct EnumeratedFilter {
    Guid key;
    std::optional<Guid> provider;
};

// Operations for a group whose filters are added one by one. A successful open hands over a handle
// that must go to close once; the guard keeps its own copy of the table to do that later.
struct WfpOps {
    std::function<Result<EngineHandle>()> open;
    std::function<Result<Guid>(EngineHandle, const FilterSpec&, const Guid&)> add;
    std::function<Status(EngineHandle, const Guid&)> del;
    std::function<std::uint32_t(EngineHandle)> close;
};
// Here install adds the whole IPv6 group in one call and has to undo its own partial work, because
// a failure returns no keys the caller could delete.
struct Ipv6BlockOps {
    std::function<Result<EngineHandle>()> open;
    std::function<Result<std::vector<Guid>>(EngineHandle, const KeySet&)> install;
    std::function<Status(EngineHandle, const Guid&)> del;
    std::function<std::uint32_t(EngineHandle)> close;
};
// Has no add: it lists and deletes through a short-lived handle, for the Connect sweep as well as
// the wipe.
struct WipeOps {
    std::function<Result<EngineHandle>()> open;
    std::function<Result<std::vector<EnumeratedFilter>>(EngineHandle)> enumerate;
    std::function<Status(EngineHandle, const Guid&)> del;
    std::function<std::uint32_t(EngineHandle)> close;
};

// One installed group: its keys in install order, its table and its open engine handle.
// Destroying it closes the handle and deletes nothing. Moved, never copied.
template <typename Ops>
class GroupGuard {
public:
    // Takes over an open handle; the caller must not close it afterwards.
    GroupGuard(std::vector<Guid> keys, Ops ops, EngineHandle engine, bool ipv6)
        : keys_(std::move(keys)), ops_(std::move(ops)), engine_(engine), ipv6_(ipv6) {}
    GroupGuard(GroupGuard&& o) noexcept
        : keys_(std::move(o.keys_)), ops_(std::move(o.ops_)), engine_(o.engine_), ipv6_(o.ipv6_), live_(o.live_) {
        o.live_ = false;
    }
    // Assigning over a live guard would lose track of its handle, so it is ruled out. Structs that
    // hold guards can therefore be move-constructed but not assigned.
    GroupGuard& operator=(GroupGuard&&) = delete;
    GroupGuard(const GroupGuard&) = delete;
    ~GroupGuard();

    const std::vector<Guid>& keys() const { return keys_; }
    std::size_t key_count() const { return keys_.size(); }
    EngineHandle engine() const { return engine_; }
    const Ops& ops() const { return ops_; }
    // Deletes the group's filters through its own engine; the first error, every key tried.
    Status delete_all() const;

private:
    std::vector<Guid> keys_;
    Ops ops_;
    EngineHandle engine_;
    // Selects the wording of the log line at destruction and nothing else.
    bool ipv6_;
    bool live_ = true;
};
using FilterGroupGuard = GroupGuard<WfpOps>;
using Ipv6BlockGuard = GroupGuard<Ipv6BlockOps>;

// ---- primitives over the engine (log target nolt_service::wfp)
Result<EngineHandle> open_engine(std::string_view name);
Result<EngineHandle> open_engine_with_provider(std::string_view name);
Status ensure_provider_and_sublayer(EngineHandle engine);
std::uint32_t close_engine(EngineHandle engine);

using Fnv128 = unsigned __int128;
Fnv128 fnv1a128_update(Fnv128 state, const std::uint8_t* data, std::size_t n);
Guid filter_key(std::string_view label, std::uint32_t index, const FilterSpec& spec);
std::uint32_t prefix_to_mask(std::uint8_t prefix);
// The engine's filter record for a spec (name and description widened to UTF-16).
platform::FwpmFilter build_fwpm_filter(const Guid& key, const FilterSpec& spec);
Result<Guid> add_filter_spec(EngineHandle engine, const FilterSpec& spec, const Guid& key);
Status delete_filter_by_key(EngineHandle engine, const Guid& key);
template <typename Del>
Status delete_filters(EngineHandle engine, const std::vector<Guid>& keys, const Del& del) {
    // Carries on after a failure so that one stuck filter does not keep the rest installed; an
    // empty list succeeds.
    Status first;
    for (const auto& k : keys) {
        auto st = del(engine, k);
        if (!st && first.ok()) first = std::move(st);
    }
    return first;
}
Result<std::vector<EnumeratedFilter>> enumerate_filters(EngineHandle engine);
Result<std::vector<Guid>> list_own_filter_keys(const WipeOps& ops);
Result<FilterGroupGuard> install_filter_group(std::string_view label, const std::vector<FilterSpec>& specs,
                                              const WfpOps& ops, const KeySet& preexisting);

// ---- leak-protection blocks
struct PortRule {
    // IP protocol number: 17 is UDP, 6 is TCP.
    std::uint8_t protocol;
    std::uint16_t port;
};
// Read by the DNS blocks and by their tunnel permits, so a port added here is blocked and
// permitted through the tunnel together. Port 853 is DNS over TLS.
inline constexpr std::array<PortRule, 3> kDnsPorts{{{17, 53}, {6, 53}, {6, 853}}};
// LLMNR, mDNS and NetBIOS name queries, all over UDP.
inline constexpr std::array<PortRule, 3> kLanNameResolutionPorts{{{17, 5355}, {17, 5353}, {17, 137}}};
// Shared by the per-packet blocks and permits in the same way. Port 853 is absent, so it is
// filtered at the connect layer only.
inline constexpr std::array<PortRule, 2> kDnsTransportPorts{{{17, 53}, {6, 53}}};

std::vector<FilterSpec> ipv6_block_filters();
std::vector<FilterSpec> dns_block_filters();
std::vector<FilterSpec> dns_transport_block_filters();
std::vector<FilterSpec> kill_switch_filters(Ipv4 server, std::uint16_t port);
std::vector<FilterSpec> inbound_v4_filters();

// One table per group gives each its own engine handle; wipe serves both the scan before the
// install and the sweep after it.
struct SessionBlockOps {
    Ipv6BlockOps ipv6;
    WfpOps dns;
    WfpOps dns_transport;
    WfpOps ipv4;
    WfpOps inbound;
    WipeOps wipe;
};
SessionBlockOps production_session_block_ops();

// Members stand in install order, so destruction closes the handles in reverse, inbound first.
struct SessionBlocks {
    Ipv6BlockGuard ipv6;
    FilterGroupGuard dns;
    FilterGroupGuard dns_transport;
    FilterGroupGuard ipv4;
    FilterGroupGuard inbound;
};
std::size_t filter_count(const SessionBlocks& b);
KeySet session_block_keys(const SessionBlocks& b);

// The number in the result counts stale filters that could not be removed; it may be above zero
// although the install succeeded.
Result<std::pair<SessionBlocks, std::uint64_t>> install_session_blocks(Ipv4 server, std::uint16_t port,
                                                                        const SessionBlockOps& ops);
Result<Ipv6BlockGuard> install_ipv6_blocks(const Ipv6BlockOps& ops, const KeySet& preexisting);
Result<std::vector<Guid>> add_ipv6_block_filters(EngineHandle engine, const KeySet& preexisting);
std::uint64_t sweep_stale_filters(const WipeOps& ops, const std::vector<Guid>& stale);

// ---- tunnel permits and the wipe
std::vector<FilterSpec> dns_tunnel_permit_filters(std::uint64_t luid);
std::vector<FilterSpec> dns_transport_tunnel_permit_filters(std::uint64_t luid);
std::vector<FilterSpec> ipv4_tunnel_permit_filters(std::uint64_t luid);
std::vector<FilterSpec> inbound_tunnel_block_filters(std::uint64_t luid);
WfpOps production_group_ops(std::string engine_name);
WipeOps production_wipe_ops();

Result<FilterGroupGuard> install_permit_group(std::string_view label, const std::vector<FilterSpec>& specs,
                                              const WfpOps& ops);
Result<FilterGroupGuard> install_dns_permit(std::uint64_t luid);
Result<FilterGroupGuard> install_dns_transport_permit(std::uint64_t luid);
Result<FilterGroupGuard> install_ipv4_permit(std::uint64_t luid);
Result<FilterGroupGuard> install_inbound_tunnel_block(std::uint64_t luid);

Result<std::uint64_t> wipe_all();
Result<std::uint64_t> wipe_with_ops(const WipeOps& ops);
Result<std::uint64_t> wipe_own_filters(EngineHandle engine, const WipeOps& ops);

// "0x{:08X}"-style WFP codes and the HANDLE(0x..) form used in log lines.
std::string handle_text(EngineHandle h);

}  // namespace nolt::service
