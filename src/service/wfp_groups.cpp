// The leak-protection blocks, the tunnel permits and the wipe.
#include "common/log.hpp"
#include "service/wfp.hpp"

namespace nolt::service {

// Builds the spec lists for the session blocks and tunnel rules, binds them to the engine, and
// installs, sweeps and wipes them. A Connect scans the filters already owned, installs five block
// groups in turn, rolls back if one fails, and deletes leftovers last, so blocks from an earlier
// session hold until their replacements are in. The tunnel rules are separate groups tied to an
// adapter's LUID and win over the blocks by weight. A spec's position in its list is part of its
// key, so the order inside each builder matters.
NOLT_LOG_TARGET("nolt_service::wfp");

namespace {

using platform::kFwpActionBlock;
using platform::kFwpActionPermit;

// Destinations the DHCP permits accept: limited broadcast for a machine without a lease, and the
// three private ranges for unicast renewals, for example to a router at 192.168.1.1.
constexpr std::array<std::pair<Ipv4, std::uint8_t>, 4> kDhcpPrefixes{
    {{{255, 255, 255, 255}, 32}, {{10, 0, 0, 0}, 8}, {{172, 16, 0, 0}, 12}, {{192, 168, 0, 0}, 16}}};
constexpr std::array<std::pair<Ipv4, std::uint8_t>, 4> kInboundLanPrefixes{
    {{{10, 0, 0, 0}, 8}, {{172, 16, 0, 0}, 12}, {{192, 168, 0, 0}, 16}, {{169, 254, 0, 0}, 16}}};

// Fills FilterSpec by position, so the argument order has to follow the struct's field order.
FilterSpec spec(std::vector<FilterCondition> c, const char* name, const char* description, const Guid& layer,
                std::uint64_t weight, std::uint32_t action) {
    return {std::move(c), name, description, layer, weight, action};
}

}  // namespace

// Yields five specs: indexes 0 and 1 at the connect layer, 2 to 4 at the accept layer. Inserting
// one in the middle shifts the later indexes and so changes their keys; the next Connect then
// installs those anew and sweeps the old ones.
std::vector<FilterSpec> ipv6_block_filters() {
    const char* loop_d = "Allow ::1 traffic while IPv6 is blocked (local IPC)";
    const char* block_d = "Fail-fast block: server assigned no IPv6 lease";
    // The other fourteen bytes are zero; with prefix 10 this covers fe80::/10.
    Ipv6 fe80{0xfe, 0x80};
    std::vector<FilterSpec> out;
    for (const auto& layer : {platform::kLayerAleAuthConnectV6, platform::kLayerAleAuthRecvAcceptV6}) {
        out.push_back(spec({cond::Loopback{}}, "Nolt IPv6 loopback permit", loop_d, layer, kW1, kFwpActionPermit));
        // Accept layer only: outbound connects to link-local addresses stay under the block below.
        if (layer == platform::kLayerAleAuthRecvAcceptV6)
            out.push_back(spec({cond::RemoteSubnetV6{fe80, 10}}, "Nolt IPv6 link-local inbound permit",
                               "Allow inbound IPv6 from link-local sources while IPv6 is blocked (LAN services)", layer,
                               kW1, kFwpActionPermit));
        // Without conditions it matches whatever the kW1 permits did not take.
        out.push_back(spec({}, "Nolt IPv6 block", block_d, layer, kW2, kFwpActionBlock));
    }
    return out;
}

std::vector<FilterSpec> dns_block_filters() {
    const auto layer = platform::kLayerAleAuthConnectV4;
    std::vector<FilterSpec> out;
    out.push_back(spec({cond::Loopback{}}, "Nolt DNS loopback permit",
                       "Allow loopback DNS while off-tunnel DNS is blocked (local resolvers)", layer, kW1,
                       kFwpActionPermit));
    // Same layer and port table as the DNS tunnel permits, which pass at kW1 what these stop at
    // kW2. A UDP query to port 53 over the LAN adapter meets no permit and is blocked.
    for (const auto& [p, n] : kDnsPorts)
        out.push_back(spec({cond::Protocol{p}, cond::RemotePort{n}}, "Nolt DNS block",
                           "Block DNS off the tunnel: per-interface resolver queries bypass route policy", layer, kW2,
                           kFwpActionBlock));
    for (const auto& [p, n] : kLanNameResolutionPorts)
        out.push_back(spec({cond::Protocol{p}, cond::RemotePort{n}}, "Nolt LAN name-resolution block",
                           "Block LAN name resolution everywhere except loopback: no on-tunnel resolver", layer, kW2,
                           kFwpActionBlock));
    return out;
}

std::vector<FilterSpec> dns_transport_block_filters() {
    std::vector<FilterSpec> out;
    // A filter belongs to one layer, so each layer gets the full set: six specs, indexes 0 to 2
    // for IPv4 and 3 to 5 for IPv6.
    for (const auto& layer : {platform::kLayerOutboundTransportV4, platform::kLayerOutboundTransportV6}) {
        out.push_back(spec({cond::Loopback{}}, "Nolt DNS transport loopback permit",
                           "Allow loopback DNS packets while off-tunnel DNS is blocked per packet", layer, kW1,
                           kFwpActionPermit));
        for (const auto& [p, n] : kDnsTransportPorts)
            out.push_back(spec({cond::Protocol{p}, cond::RemotePort{n}}, "Nolt DNS transport block",
                               "Block DNS packets off the tunnel per packet: ALE authorizes flows, so established "
                               "resolver flows outlive the adapter",
                               layer, kW2, kFwpActionBlock));
    }
    return out;
}

// Order fixes the indexes: loopback 0, DHCP 1 to 4, server 5, block 6. Another server or port
// changes the key at index 5 alone, so a later Connect adopts the other six if they are still
// installed and leaves the old server permit for the sweep.
std::vector<FilterSpec> kill_switch_filters(Ipv4 server, std::uint16_t port) {
    const auto layer = platform::kLayerAleAuthConnectV4;
    std::vector<FilterSpec> out;
    out.push_back(spec({cond::Loopback{}}, "Nolt IPv4 loopback permit",
                       "Allow loopback IPv4 while the kill switch is active (local services)", layer, kW1,
                       kFwpActionPermit));
    // One filter per prefix. All four conditions must hold, so other UDP traffic to the same LAN
    // hosts still meets the block.
    for (const auto& [addr, prefix] : kDhcpPrefixes)
        out.push_back(spec({cond::Protocol{17}, cond::LocalPort{68}, cond::RemotePort{67}, cond::RemoteSubnet{addr, prefix}},
                           "Nolt DHCP permit",
                           "Allow DHCP (local UDP 68 to remote 67) to broadcast/LAN only, so the machine keeps its lease",
                           layer, kW1, kFwpActionPermit));
    // Address, TCP and port are required together, so other ports on the server stay blocked
    // outside the tunnel.
    out.push_back(spec({cond::RemoteAddr{server}, cond::Protocol{6}, cond::RemotePort{port}}, "Nolt server permit",
                       "Allow the VPN server's IP+port only, so the tunnel can reconnect", layer, kW1,
                       kFwpActionPermit));
    out.push_back(spec({}, "Nolt IPv4 kill switch",
                       "Block all outbound IPv4 except tunnel, server, loopback and DHCP (LAN blocked by default)", layer,
                       kW2, kFwpActionBlock));
    return out;
}

std::vector<FilterSpec> inbound_v4_filters() {
    const auto layer = platform::kLayerAleAuthRecvAcceptV4;
    std::vector<FilterSpec> out;
    out.push_back(spec({cond::Loopback{}}, "Nolt IPv4 inbound loopback permit",
                       "Allow loopback inbound while inbound IPv4 is blocked (local IPC)", layer, kW2, kFwpActionPermit));
    for (const auto& [addr, prefix] : kInboundLanPrefixes)
        out.push_back(spec({cond::RemoteSubnet{addr, prefix}}, "Nolt IPv4 inbound LAN permit",
                           "Allow inbound IPv4 from LAN and link-local sources only", layer, kW2, kFwpActionPermit));
    out.push_back(spec({}, "Nolt IPv4 inbound block",
                       "Block inbound IPv4 accepts from beyond the LAN while the tunnel is up", layer, kW3,
                       kFwpActionBlock));
    return out;
}

// The closure owns the name because open runs after this function has returned. Opening with the
// provider makes sure the provider and sublayer exist before the first add.
WfpOps production_group_ops(std::string engine_name) {
    return {[name = std::move(engine_name)] { return open_engine_with_provider(name); }, add_filter_spec,
            delete_filter_by_key, close_engine};
}

// Listing and deleting need neither provider nor sublayer, so this opens the plain engine and
// creates nothing.
WipeOps production_wipe_ops() {
    return {[] { return open_engine("Nolt filter wipe"); }, enumerate_filters, delete_filter_by_key, close_engine};
}

SessionBlockOps production_session_block_ops() {
    // Filled by position: ipv6, dns, dns_transport, ipv4, inbound, wipe. The four middle tables
    // share one type, so the compiler would not notice two of them swapped.
    return {{[] { return open_engine_with_provider("Nolt IPv6 block"); }, add_ipv6_block_filters, delete_filter_by_key,
             close_engine},
            production_group_ops("Nolt DNS block"),
            production_group_ops("Nolt DNS transport block"),
            production_group_ops("Nolt IPv4 kill switch"),
            production_group_ops("Nolt IPv4 inbound LAN-only"),
            production_wipe_ops()};
}

// With the builders above this is 5 + 7 + 6 + 7 + 6 = 31, adopted filters included.
std::size_t filter_count(const SessionBlocks& b) {
    return b.ipv6.key_count() + b.dns.key_count() + b.dns_transport.key_count() + b.ipv4.key_count() +
           b.inbound.key_count();
}

KeySet session_block_keys(const SessionBlocks& b) {
    KeySet keys;
    // Pointers avoid copying the key lists; they stay valid because the guards in b outlive the
    // loop.
    for (const auto* list : {&b.ipv6.keys(), &b.dns.keys(), &b.dns_transport.keys(), &b.ipv4.keys(), &b.inbound.keys()})
        keys.insert(list->begin(), list->end());
    return keys;
}

// Bound as the install step of the production IPv6 table. Keys in preexisting survive a failure
// here, since those filters were already blocking traffic before this attempt.
Result<std::vector<Guid>> add_ipv6_block_filters(EngineHandle engine, const KeySet& preexisting) {
    const auto specs = ipv6_block_filters();
    std::vector<Guid> keys;
    for (std::uint32_t i = 0; i < specs.size(); ++i) {
        auto added = add_filter_spec(engine, specs[i], filter_key("ipv6-block", i, specs[i]));
        if (!added) {
            for (const auto& k : keys)
                if (!preexisting.count(k)) (void)delete_filter_by_key(engine, k);
            return fail(std::move(added).error());
        }
        keys.push_back(*added);
    }
    return keys;
}

Result<Ipv6BlockGuard> install_ipv6_blocks(const Ipv6BlockOps& ops, const KeySet& preexisting) {
    NOLT_TRY(EngineHandle engine, ops.open());
    auto keys = ops.install(engine, preexisting);
    // No guard exists yet, so the handle is closed by hand; undoing the filters was the install
    // step's duty.
    if (!keys) {
        ops.close(engine);
        return fail(std::move(keys).error());
    }
    return Ipv6BlockGuard(std::move(keys).value(), ops, engine, true);
}

namespace {

// Deletes what the group added that did not exist before; errors are dropped, so a filter
// that will not go stays until the next sweep, Disconnect or wipe.
template <typename Guard>
void rollback_group(const Guard& g, const KeySet& preexisting) {
    // If the group holds A, B and C and the scan had found A, then B and C go and A stays.
    // Deletion uses the guard's own handle, so this has to run before the guard is destroyed.
    std::vector<Guid> fresh;
    for (const auto& k : g.keys())
        if (!preexisting.count(k)) fresh.push_back(k);
    (void)delete_filters(g.engine(), fresh, g.ops().del);
}

}  // namespace

// Returns how many filters remain instead of an error, so leftovers do not undo a Connect whose
// new blocks are in place. If the engine cannot be opened, the whole list counts as left.
std::uint64_t sweep_stale_filters(const WipeOps& ops, const std::vector<Guid>& stale) {
    if (stale.empty()) return 0;
    auto engine = ops.open();
    if (!engine) {
        NOLT_WARN("Connect sweep could not open the WFP engine: {}", engine.error().one_line());
        return stale.size();
    }
    std::uint64_t left = 0;
    for (const auto& k : stale) {
        auto st = ops.del(*engine, k);
        // One failure does not stop the rest: with three stale keys and one refusal, the other two
        // go and the result is 1.
        if (!st) {
            NOLT_WARN("Connect sweep could not delete stale filter {}: {}", k.to_string(), st.error().one_line());
            ++left;
        }
    }
    ops.close(*engine);
    return left;
}

Result<std::pair<SessionBlocks, std::uint64_t>> install_session_blocks(Ipv4 server, std::uint16_t port,
                                                                        const SessionBlockOps& ops) {
    // Taken before the first add, because afterwards new and adopted filters look alike. If the
    // scan fails, Connect stops with nothing installed; without this list a rollback could delete
    // blocks that were there before.
    NOLT_TRY(std::vector<Guid> prescan, list_own_filter_keys(ops.wipe));
    const KeySet pre(prescan.begin(), prescan.end());

    // A failure here needs no rollback, as the IPv6 install cleans up after itself. In the steps
    // below the failing group does the same, and the groups before it are undone newest first.
    NOLT_TRY(Ipv6BlockGuard ipv6, install_ipv6_blocks(ops.ipv6, pre));
    auto dns = install_filter_group("dns-block", dns_block_filters(), ops.dns, pre);
    if (!dns) {
        rollback_group(ipv6, pre);
        return fail(std::move(dns).error());
    }
    auto transport = install_filter_group("dns-transport-block", dns_transport_block_filters(), ops.dns_transport, pre);
    if (!transport) {
        rollback_group(*dns, pre);
        rollback_group(ipv6, pre);
        return fail(std::move(transport).error());
    }
    auto ipv4 = install_filter_group("ipv4-block", kill_switch_filters(server, port), ops.ipv4, pre);
    if (!ipv4) {
        rollback_group(*transport, pre);
        rollback_group(*dns, pre);
        rollback_group(ipv6, pre);
        return fail(std::move(ipv4).error());
    }
    auto inbound = install_filter_group("inbound-v4", inbound_v4_filters(), ops.inbound, pre);
    if (!inbound) {
        rollback_group(*ipv4, pre);
        rollback_group(*transport, pre);
        rollback_group(*dns, pre);
        rollback_group(ipv6, pre);
        // The guards close newest first as well: destroy them explicitly in that order.
        { auto g = std::move(*ipv4); }
        { auto g = std::move(*transport); }
        { auto g = std::move(*dns); }
        { auto g = std::move(ipv6); }
        return fail(std::move(inbound).error());
    }
    // Moving into the struct hands over the engine handles; the local guards left behind close
    // nothing.
    SessionBlocks blocks{std::move(ipv6), std::move(*dns), std::move(*transport), std::move(*ipv4),
                         std::move(*inbound)};
    // Compared once all five groups are in, so there is no moment with the old blocks gone and the
    // new ones missing. Any filter of this provider that the scan found outside the five groups is
    // stale, and that includes tunnel permits from an earlier session.
    const KeySet current = session_block_keys(blocks);
    std::vector<Guid> stale;
    for (const auto& k : prescan)
        if (!current.count(k)) stale.push_back(k);
    // Works through a handle of its own. A remainder is logged and returned, but the install still
    // succeeds.
    const std::uint64_t left = sweep_stale_filters(ops.wipe, stale);
    if (left > 0)
        NOLT_WARN("Connect sweep left {} of {} stale Nolt filter(s) installed (the old server's permit stays allowed "
                  "off-tunnel until the next Connect/Disconnect/--reset-filters; the count goes to the client in the "
                  "Connected reply)",
                  left, stale.size());
    return std::pair<SessionBlocks, std::uint64_t>(std::move(blocks), left);
}

// ---- permits

std::vector<FilterSpec> dns_tunnel_permit_filters(std::uint64_t luid) {
    std::vector<FilterSpec> out;
    // Built from the table the blocks use, with the adapter added: LUID, protocol and port must
    // all match for a query to pass.
    for (const auto& [p, n] : kDnsPorts)
        out.push_back(spec({cond::LocalInterface{luid}, cond::Protocol{p}, cond::RemotePort{n}},
                           "Nolt DNS tunnel permit", "Allow DNS through the wintun tunnel adapter only",
                           platform::kLayerAleAuthConnectV4, kW1, kFwpActionPermit));
    return out;
}

std::vector<FilterSpec> dns_transport_tunnel_permit_filters(std::uint64_t luid) {
    std::vector<FilterSpec> out;
    // The same layer and port loops as in the transport blocks, so each of those four blocks has a
    // higher-weighted permit for the tunnel.
    for (const auto& layer : {platform::kLayerOutboundTransportV4, platform::kLayerOutboundTransportV6})
        for (const auto& [p, n] : kDnsTransportPorts)
            out.push_back(spec({cond::LocalInterface{luid}, cond::Protocol{p}, cond::RemotePort{n}},
                               "Nolt DNS transport tunnel permit",
                               "Allow DNS packets through the wintun tunnel adapter only (per packet)", layer, kW1,
                               kFwpActionPermit));
    return out;
}

std::vector<FilterSpec> ipv4_tunnel_permit_filters(std::uint64_t luid) {
    // One condition is enough: kW1 puts this above the kill switch's catch-all, while traffic on
    // other adapters still falls through to that block.
    return {spec({cond::LocalInterface{luid}}, "Nolt IPv4 tunnel permit",
                 "Allow all outbound IPv4 through the wintun tunnel adapter only", platform::kLayerAleAuthConnectV4,
                 kW1, kFwpActionPermit)};
}

std::vector<FilterSpec> inbound_tunnel_block_filters(std::uint64_t luid) {
    // Accept decisions for IPv4 thus run in three steps: tunnel arrivals are refused at kW1,
    // loopback and LAN sources pass at kW2, and the rest is refused at kW3.
    return {spec({cond::LocalInterface{luid}}, "Nolt IPv4 inbound tunnel block",
                 "Block inbound accepts arriving over the tunnel: the LAN permits must not cover VPN peers",
                 platform::kLayerAleAuthRecvAcceptV4, kW1, kFwpActionBlock)};
}

Result<FilterGroupGuard> install_permit_group(std::string_view label, const std::vector<FilterSpec>& specs,
                                              const WfpOps& ops) {
    // No scan precedes these installs, so the set is empty and a failed group deletes each key it
    // had reached, adopted ones included.
    return install_filter_group(label, specs, ops, {});
}

Result<FilterGroupGuard> install_dns_permit(std::uint64_t luid) {
    // The label enters the key hash, so each group has its own, and changing one gives new keys to
    // unchanged specs.
    return install_permit_group("dns-permit", dns_tunnel_permit_filters(luid),
                                production_group_ops("Nolt DNS tunnel permit"));
}
Result<FilterGroupGuard> install_dns_transport_permit(std::uint64_t luid) {
    return install_permit_group("dns-transport-permit", dns_transport_tunnel_permit_filters(luid),
                                production_group_ops("Nolt DNS transport tunnel permit"));
}
Result<FilterGroupGuard> install_ipv4_permit(std::uint64_t luid) {
    return install_permit_group("ipv4-permit", ipv4_tunnel_permit_filters(luid),
                                production_group_ops("Nolt IPv4 tunnel permit"));
}
Result<FilterGroupGuard> install_inbound_tunnel_block(std::uint64_t luid) {
    return install_permit_group("inbound-tunnel-block", inbound_tunnel_block_filters(luid),
                                production_group_ops("Nolt IPv4 inbound tunnel block"));
}

// ---- wipe

Result<std::uint64_t> wipe_own_filters(EngineHandle engine, const WipeOps& ops) {
    // Works through the caller's handle and leaves it open; wipe_with_ops closes it.
    NOLT_TRY(std::vector<EnumeratedFilter> all, ops.enumerate(engine));
    std::vector<Guid> own;
    for (const auto& f : all)
        if (f.provider && *f.provider == kProviderKey) own.push_back(f.key);
    // Each key is tried before an error returns, so a failed wipe may already have removed some
    // filters. A count is returned only when no delete failed.
    NOLT_TRY_VOID(delete_filters(engine, own, ops.del));
    NOLT_INFO("wiped {} Nolt WFP filter(s)", own.size());
    return std::uint64_t{own.size()};
}

Result<std::uint64_t> wipe_with_ops(const WipeOps& ops) {
    NOLT_TRY(EngineHandle engine, ops.open());
    // Held until the handle is closed, so success and failure share one exit.
    auto result = wipe_own_filters(engine, ops);
    ops.close(engine);
    return result;
}

// Removes filters only; the provider and sublayer stay registered, and a later install accepts
// them as existing.
Result<std::uint64_t> wipe_all() { return wipe_with_ops(production_wipe_ops()); }

}  // namespace nolt::service
