#include "client/windows/routes.hpp"

#include "client/windows/nrpt.hpp"
#include "client/windows/sec.hpp"
#include "common/log.hpp"
#include "platform/address_text.hpp"
#include "common/untrusted.hpp"

#include <algorithm>

#include <unistd.h>

namespace nolt::windows {

NOLT_LOG_TARGET("nolt::windows::routes");

namespace {

bool is_loopback(const IpAddr& a) { return a.is_loopback(); }

std::vector<CoveringRoute> ipv4_covering_routes() {
    return {{boost::asio::ip::make_address("0.0.0.0"), 1, std::nullopt},
            {boost::asio::ip::make_address("128.0.0.0"), 1, std::nullopt}};
}

// The host route to the server, unless exactly that route is already in the table: then it
// is someone else's, and neither recorded nor ever deleted by us.
Result<bool> server_route_exists(const platform::MibIpForwardRow2& row) {
    std::vector<platform::MibIpForwardRow2> table;
    const std::uint32_t code = platform::get_ip_forward_table2(row.destination_prefix.prefix.family, table);
    NOLT_TRY_VOID(check_win32(code, "GetIpForwardTable2"));
    for (const auto& r : table)
        if (r.interface_luid == row.interface_luid && r.destination_prefix == row.destination_prefix &&
            r.next_hop.family == row.next_hop.family && r.next_hop.addr == row.next_hop.addr)
            return true;
    return false;
}

platform::MibIpForwardRow2 server_row(const ServerRoute& route) {
    return build_forward_row(route.interface_luid, route.server_ip, route.server_ip.is_v6() ? 128 : 32, route.gateway);
}

}  // namespace

RouteOps production_route_ops() {
    RouteOps ops;
    ops.add_route = [](const CoveringRoute& r, std::uint64_t luid) {
        return add_forward_route(build_forward_row(luid, r.prefix, r.prefix_len, r.next_hop));
    };
    ops.delete_route = [](std::uint64_t luid, const CoveringRoute& r) {
        return delete_forward_route(build_forward_row(luid, r.prefix, r.prefix_len, r.next_hop));
    };
    ops.add_nrpt_rule = [](const std::vector<IpAddr>& servers) { return add_nrpt_rule(servers); };
    ops.remove_nrpt_rule = [](const std::vector<IpAddr>& servers) { return remove_nrpt_rule(servers); };
    ops.adapter_present = [](std::uint64_t luid, const std::optional<platform::Guid>& guid) {
        return adapter_present(luid, guid);
    };
    return ops;
}

Result<CoveringRoute> parse_ipv6_prefix(std::string_view text) {
    const auto slash = text.find('/');
    auto invalid = [&] { return fail(make_error("invalid prefix '{}'", text)); };
    if (slash == std::string_view::npos) return invalid();
    const auto address = platform::parse_address_v6(text.substr(0, slash));
    if (!address) return invalid();
    const auto len_text = text.substr(slash + 1);
    if (len_text.empty() || len_text.size() > 3) return invalid();
    unsigned len = 0;
    for (char c : len_text) {
        if (c < '0' || c > '9') return invalid();
        len = len * 10 + static_cast<unsigned>(c - '0');
    }
    if (len > 255) return invalid();
    return CoveringRoute{IpAddr(*address), static_cast<std::uint8_t>(len), std::nullopt};
}

Result<bool> add_server_host_route(const ServerRoute& route) { return add_forward_route_new(server_row(route)); }

Status restore_interface_metric(std::uint64_t luid, const InterfaceMetricState& entry) {
    NOLT_TRY(auto row, get_ip_interface_entry(luid, entry.family));
    if (!row) return {};
    platform::MibIpInterfaceRow copy = *row;
    copy.site_prefix_length = 0;
    copy.nl_mtu = 0;
    copy.use_automatic_metric = entry.use_automatic_metric;
    copy.metric = entry.metric;
    return set_ip_interface_entry(copy, *row);
}

namespace {

bool has_adapter_changes(const AppliedState& s) {
    return !s.routes.empty() || !s.interface_metrics.empty() || !s.dns_servers.empty();
}

// The recorded adapter's GUID: a record without one (or with one that cannot be read) can
// only be judged by its LUID.
std::optional<platform::Guid> recorded_guid(const AppliedState& state) {
    if (!state.adapter_guid) return std::nullopt;
    auto parsed = parse_adapter_guid(*state.adapter_guid);
    if (!parsed) return std::nullopt;
    return *parsed;
}

// Routes, metrics and DNS servers of an interface live and die with it: once the adapter is
// gone (a crashed run's, or an earlier attempt's) there is nothing left of them to undo, and
// asking the system to undo them would only fail. Its LUID may name another interface by
// now, whose routes and metrics are not ours to touch. `tell`: says so once. A failed
// question keeps them to undo.
bool adapter_changes_gone(const AppliedState& state, const RouteOps& ops, bool tell) {
    if (!has_adapter_changes(state) || !state.adapter_luid) return false;
    const std::uint64_t luid = *state.adapter_luid;
    auto present = ops.adapter_present(luid, recorded_guid(state));
    if (!present) {
        NOLT_WARN("could not tell whether the tunnel adapter (LUID {:#x}) still exists: {}", luid,
                  present.error().one_line());
        return false;
    }
    if (*present == AdapterPresence::Present) return false;
    if (tell)
        NOLT_INFO("the tunnel adapter {} of an earlier session is gone ({}); its covering routes, interface metrics "
                  "and DNS servers went with it",
                  state.adapter_guid.value_or("(no GUID recorded)"),
                  *present == AdapterPresence::Gone
                      ? fmt::format("LUID {:#x} not found", luid)
                      : fmt::format("LUID {:#x} now belongs to another adapter, which is left alone", luid));
    return true;
}

}  // namespace

AppliedState rollback_applied_state(const AppliedState& state, const RouteOps& ops) {
    AppliedState remaining;
    const bool adapter_gone = adapter_changes_gone(state, ops, true);
    // Interface metrics.
    if (!adapter_gone) {
        if (state.adapter_luid) {
            for (const auto& entry : state.interface_metrics) {
                if (auto st = restore_interface_metric(*state.adapter_luid, entry); !st) {
                    NOLT_WARN("failed to restore interface metric: {}", st.error().one_line());
                    remaining.interface_metrics.push_back(entry);
                }
            }
        } else if (!state.interface_metrics.empty()) {
            NOLT_WARN("no adapter LUID recorded; cannot restore interface metric");
            remaining.interface_metrics = state.interface_metrics;
        }
    }
    // Policy rule.
    if (state.nrpt_dot_rule) {
        if (auto st = ops.remove_nrpt_rule(state.dns_servers); !st) {
            NOLT_WARN("failed to remove NRPT catch-all rule: {}", st.error().one_line());
            remaining.nrpt_dot_rule = true;
        }
    }
    // Adapter DNS.
    if (!state.dns_servers.empty() && !adapter_gone) {
        std::optional<platform::Guid> guid;
        if (state.adapter_guid)
            if (auto parsed = parse_adapter_guid(*state.adapter_guid)) guid = *parsed;
        if (!guid) {
            NOLT_WARN("DNS was set but no adapter GUID recorded; cannot reset DNS");
            remaining.dns_servers = state.dns_servers;
        } else if (auto st = clear_adapter_dns(*guid, state.dns_servers); !st) {
            NOLT_WARN("failed to clear adapter DNS: {}", st.error().one_line());
            remaining.dns_servers = state.dns_servers;
        }
    }
    // Covering routes, last first.
    if (!adapter_gone) {
        if (state.adapter_luid) {
            for (auto it = state.routes.rbegin(); it != state.routes.rend(); ++it) {
                if (auto st = ops.delete_route(*state.adapter_luid, *it); !st) {
                    NOLT_WARN("failed to delete route {}/{}: {}", it->prefix.to_string(), it->prefix_len,
                              st.error().one_line());
                    remaining.routes.push_back(*it);
                }
            }
            // Kept in the order they were recorded, so the next rollback goes last first too.
            std::reverse(remaining.routes.begin(), remaining.routes.end());
        } else if (!state.routes.empty()) {
            NOLT_WARN("no adapter LUID recorded; cannot delete covering routes");
            remaining.routes = state.routes;
        }
    }
    // Server host route: it went with its physical interface, when that is gone.
    if (state.server_route) {
        if (auto st = delete_forward_route(server_row(*state.server_route)); !st) {
            // No GUID of that interface is recorded: its LUID is all there is to ask.
            auto present = ops.adapter_present(state.server_route->interface_luid, std::nullopt);
            if (present && *present != AdapterPresence::Present) {
                NOLT_INFO("the interface of the host route to {} is gone (LUID {:#x} not found); the route went with it",
                          state.server_route->server_ip.to_string(), state.server_route->interface_luid);
            } else {
                NOLT_WARN("failed to delete server host route {}: {}", state.server_route->server_ip.to_string(),
                          st.error().one_line());
                remaining.server_route = state.server_route;
            }
        }
    }
    if (!remaining.is_empty()) {
        remaining.adapter_luid = state.adapter_luid;
        remaining.adapter_guid = state.adapter_guid;
    }
    return remaining;
}

namespace {

std::string join_addresses(const std::vector<IpAddr>& list) {
    std::vector<std::string> texts;
    for (const auto& a : list) texts.push_back(a.to_string());
    return fmt::format("{}", fmt::join(texts, ", "));
}

}  // namespace

Error leftover_refusal(const AppliedState& left, const std::filesystem::path& state_path) {
    return make_error(
        "route changes of an earlier session are still in force and cannot be carried into this session: {}. Remove "
        "them by hand, then delete {}",
        fmt::join(describe_leftover(left), "; "), untrusted_path(state_path));
}

std::vector<std::string> describe_leftover(const AppliedState& left) {
    std::vector<std::string> items;
    if (has_adapter_changes(left)) {
        std::vector<std::string> parts;
        if (!left.routes.empty()) {
            std::vector<std::string> routes;
            for (const auto& r : left.routes) routes.push_back(fmt::format("{}/{}", r.prefix.to_string(), r.prefix_len));
            parts.push_back(fmt::format("the covering routes {}", fmt::join(routes, ", ")));
        }
        if (!left.dns_servers.empty()) parts.push_back("the DNS servers " + join_addresses(left.dns_servers));
        if (!left.interface_metrics.empty()) parts.push_back("the interface metrics");
        items.push_back(fmt::format(
            "{} on the tunnel adapter {} (LUID {}), which still exists (remove that adapter, for example in Device "
            "Manager, and they go with it)",
            fmt::join(parts, ", "), left.adapter_guid.value_or("(no GUID recorded)"),
            left.adapter_luid ? fmt::format("{:#x}", *left.adapter_luid) : std::string("not recorded")));
    }
    if (left.server_route) {
        const auto& r = *left.server_route;
        items.push_back(fmt::format(
            "the host route to {} via {} (PowerShell: Remove-NetRoute -DestinationPrefix {}/{} -NextHop {} "
            "-Confirm:$false)",
            r.server_ip.to_string(), r.gateway.to_string(), r.server_ip.to_string(), r.server_ip.is_v6() ? 128 : 32,
            r.gateway.to_string()));
    }
    if (left.nrpt_dot_rule) {
        items.push_back(fmt::format(
            "the name-resolution policy rule '{}' (PowerShell: Get-DnsClientNrptRule | Where-Object DisplayName -eq "
            "'{}' | Remove-DnsClientNrptRule -Force)",
            kNrptDisplayName, kNrptDisplayName));
    }
    return items;
}

Result<AppliedState> carry_leftover(const AppliedState& left, std::uint64_t luid, const std::string& guid_text,
                                    const std::optional<ServerRoute>& server, const std::filesystem::path& state_path) {
    if (left.is_empty()) return AppliedState{};
    const bool same_adapter = left.adapter_luid == luid && (!left.adapter_guid || *left.adapter_guid == guid_text);
    const bool adapter_ok = !has_adapter_changes(left) || same_adapter;
    const bool server_ok = !left.server_route || !server || *left.server_route == *server;
    if (!adapter_ok || !server_ok) return fail(leftover_refusal(left, state_path));
    NOLT_WARN("carrying route changes an earlier session could not undo into this session's record, to be undone "
              "when it ends: {}",
              fmt::join(describe_leftover(left), "; "));
    return left;
}

Status check_route_leftovers(const std::filesystem::path& state_path, const IpAddr& server_ip) {
    return check_route_leftovers(state_path, server_ip, production_route_ops());
}

Status check_route_leftovers(const std::filesystem::path& state_path, const IpAddr& server_ip, const RouteOps& ops,
                             const KeepAside& keep) {
    // A record that cannot be used is met as the route setup meets it: moved aside, so the
    // next attempt can write its own, or, when it cannot be moved, the end of the run, as
    // every later attempt would fail on it the same way.
    NOLT_TRY(std::optional<AppliedState> left, read_route_state_or_keep_aside(state_path, {}, keep));
    if (!left || left->is_empty()) return {};
    // What a failed attempt's rollback could not undo on its own adapter went with that
    // adapter once the attempt was released; the next attempt's rollback says so as it
    // drops them.
    if (adapter_changes_gone(*left, ops, false)) {
        left->routes.clear();
        left->dns_servers.clear();
        left->interface_metrics.clear();
        if (left->is_empty()) return {};
    }
    // The host route this run would add; when it cannot be told yet, the route setup
    // compares it once it knows.
    std::optional<ServerRoute> server;
    if (!is_loopback(server_ip)) {
        if (auto gw = find_physical_gateway(server_ip.is_v6())) server = ServerRoute{server_ip, gw->gateway, gw->luid};
    }
    // No adapter of this run exists yet: changes still in force on an adapter are another's.
    auto carried = carry_leftover(*left, 0, std::string(), server, state_path);
    if (!carried) return fail(std::move(carried).error());
    return {};
}

// --- the guard

RouteGuard::RouteGuard(AppliedState state, std::filesystem::path state_path, TunnelRouteConfig config, RouteOps ops,
                       RouteProbeOps probes)
    : state_(std::move(state)),
      path_(std::move(state_path)),
      config_(std::move(config)),
      ops_(std::move(ops)),
      probes_(std::move(probes)),
      luid_(state_.adapter_luid.value_or(0)) {}

RouteGuard::RouteGuard(RouteGuard&& o) noexcept
    : state_(std::move(o.state_)),
      path_(std::move(o.path_)),
      config_(std::move(o.config_)),
      ops_(std::move(o.ops_)),
      probes_(std::move(o.probes_)),
      luid_(o.luid_),
      active_(o.active_) {
    o.active_ = false;
}

RouteGuard::~RouteGuard() {
    if (active_) rollback();
}

Result<platform::Guid> RouteGuard::adapter_guid() const {
    if (!state_.adapter_guid) return fail(Error("adapter GUID missing"));
    return parse_adapter_guid(*state_.adapter_guid);
}

Status RouteGuard::record(const AppliedState& next) {
    state_ = next;
    return write_route_state(path_, state_);
}

Status RouteGuard::apply() {
    // IPv6 goes into the tunnel only where the adapter has it. Where IPv6 is turned off the
    // adapter has no IPv6 interface: IPv6 routes could neither be put on it nor lead through
    // it, and the service's IPv6 blocks stay in their place.
    NOLT_TRY(bool ipv6, adapter_has_ipv6(luid_));
    if (!ipv6)
        NOLT_INFO("tunnel adapter '{}' has no IPv6 interface (IPv6 is turned off); leaving out the IPv6 covering "
                  "routes and the IPv6 route check",
                  config_.adapter_name);
    // Server host route.
    std::optional<IpAddr> pinned_via;
    if (!is_loopback(config_.server_ip)) {
        // An IPv6 server is pinned to the IPv6 gateway: a host route's next hop is of its
        // destination's family.
        NOLT_TRY(PhysicalGateway gw, find_physical_gateway(config_.server_ip.is_v6()));
        const ServerRoute route{config_.server_ip, gw.gateway, gw.luid};
        if (state_.server_route) {
            // Carried from an earlier session that could not delete it: ours already, and
            // recorded. Another host route than this session's cannot share the record.
            if (*state_.server_route != route) return fail(leftover_refusal(state_, path_));
            NOLT_TRY_VOID(add_forward_route(server_row(route)));
        } else {
            NOLT_TRY(bool exists, server_route_exists(server_row(route)));
            if (!exists) {
                AppliedState next = state_;
                next.server_route = route;
                NOLT_TRY_VOID(record(next));
                NOLT_TRY(bool created, add_server_host_route(route));
                if (!created) {
                    // Someone added the same route since the look: it is not ours to delete.
                    next.server_route.reset();
                    NOLT_TRY_VOID(record(next));
                }
            }
        }
        pinned_via = gw.gateway;
    }
    // Covering routes.
    std::vector<CoveringRoute> covering = ipv4_covering_routes();
    if (ipv6) {
        for (const char* text : {"::/1", "8000::/1"}) {
            NOLT_TRY(CoveringRoute r, parse_ipv6_prefix(text));
            covering.push_back(r);
        }
    }
    for (const auto& route : covering) {
        AppliedState next = state_;
        next.routes.push_back(route);
        NOLT_TRY_VOID(record(next));
        NOLT_TRY_VOID(ops_.add_route(route, luid_));
    }
    // Adapter DNS.
    if (!config_.dns_servers.empty()) {
        AppliedState next = state_;
        next.dns_servers = config_.dns_servers;
        NOLT_TRY_VOID(record(next));
        NOLT_TRY(platform::Guid guid, adapter_guid());
        NOLT_TRY_VOID(set_adapter_dns(guid, config_.dns_servers));
    }
    // Interface metrics.
    for (std::uint16_t family : {platform::kAfInet, platform::kAfInet6}) {
        NOLT_TRY(auto row, get_ip_interface_entry(luid_, family));
        if (!row) continue;
        // A value carried from an earlier session on this adapter is the one from before any
        // change: it stays the one to restore.
        const bool saved = std::any_of(state_.interface_metrics.begin(), state_.interface_metrics.end(),
                                       [&](const InterfaceMetricState& m) { return m.family == family; });
        if (!saved) {
            AppliedState next = state_;
            next.interface_metrics.push_back({family, row->use_automatic_metric, row->metric});
            NOLT_TRY_VOID(record(next));
        }
        NOLT_TRY_VOID(set_tunnel_interface_metric(*row));
    }
    // Policy rule.
    if (!config_.dns_servers.empty()) {
        AppliedState next = state_;
        next.nrpt_dot_rule = true;
        NOLT_TRY_VOID(record(next));
        NOLT_TRY_VOID(ops_.add_nrpt_rule(config_.dns_servers));
    }
    // Verification.
    NOLT_TRY_VOID(verify_routes_via_tunnel_with(luid_, ipv6, route_verify_timeout(), probes_));
    NOLT_INFO("tunnel routes active: {} covering routes via adapter '{}' (if {}), server {} {}", covering.size(),
              config_.adapter_name, config_.if_index, config_.server_ip.to_string(),
              pinned_via ? fmt::format("pinned via {}", pinned_via->to_string()) : "(loopback, not pinned)");
    return {};
}

void RouteGuard::rollback() {
    // Once: what this rollback could not undo is kept for the next start, not tried again
    // when the guard goes.
    active_ = false;
    state_ = rollback_applied_state(state_, ops_);
    keep_remainder(path_, state_,
                   fmt::format("route rollback incomplete; keeping {} so the next start can finish the restore",
                               untrusted_path(path_)));
}

Result<RouteGuard> apply_tunnel_routes(TunnelRouteConfig config, const std::filesystem::path& state_path,
                                       PollPause pause) {
    NOLT_TRY(std::uint64_t luid, interface_index_to_luid(config.if_index));
    NOLT_TRY(std::string guid_text, adapter_name_by_index(config.if_index));
    RouteProbeOps probes = production_route_probe_ops();
    probes.sleep = std::move(pause);
    return apply_routes_with_ops(std::move(config), state_path, luid, std::move(guid_text), production_route_ops(),
                                 std::move(probes));
}

Result<RouteGuard> apply_routes_with_ops(TunnelRouteConfig config, const std::filesystem::path& state_path,
                                         std::uint64_t luid, std::string guid_text, RouteOps ops,
                                         RouteProbeOps probes) {
    AppliedState state;
    // What an earlier session could not undo is still in the file: it is tried once more,
    // and what still stands is carried into this guard's record instead of being written
    // over. Each attempt has an adapter of its own, so changes on an adapter still in force
    // cannot be.
    // A record that cannot be used is moved aside first, as at start-up: this guard's first
    // write must not replace it.
    NOLT_TRY(std::optional<AppliedState> old, read_route_state_or_keep_aside(state_path));
    if (old && !old->is_empty()) {
        const AppliedState left = rollback_applied_state(*old, ops);
        auto carried = carry_leftover(left, luid, guid_text, std::nullopt, state_path);
        if (!carried) {
            if (auto written = write_route_state(state_path, left); !written)
                NOLT_WARN("failed to persist remaining route state: {}", written.error().one_line());
            return fail(std::move(carried).error());
        }
        state = std::move(carried).value();
    }
    state.adapter_luid = luid;
    state.adapter_guid = std::move(guid_text);
    RouteGuard guard(state, state_path, std::move(config), std::move(ops), std::move(probes));
    if (auto st = write_route_state(state_path, state); !st) return fail(std::move(st).error());
    if (auto st = guard.apply(); !st) {
        NOLT_WARN("route setup failed ({}); rolling back partial changes", st.error().one_line());
        guard.rollback();
        return fail(std::move(st).error());
    }
    return guard;
}

}  // namespace nolt::windows
