#pragma once
// The routing changes of one full-tunnel session and their undoing: a host route that pins
// the server to the physical gateway, four covering routes on the tunnel adapter, the
// adapter's DNS servers and interface metrics, and the catch-all name-resolution rule.
// Every change is written ahead to the route-state file before it is made; dropping the
// guard undoes them and keeps what could not be undone in the file for the next start.
#include "client/windows/routes_iphelper.hpp"
#include "client/windows/routes_state.hpp"
#include "client/windows/routes_verify.hpp"
#include "common/result.hpp"
#include "platform/guid.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nolt::windows {

struct TunnelRouteConfig {
    std::string adapter_name;
    // Empty: the adapter's DNS and the policy rule are left alone.
    std::vector<IpAddr> dns_servers;
    std::uint32_t if_index = 0;
    IpAddr server_ip;
};

// The system operations the guard and the rollback call, in their fixed order; the
// rollback uses only the two removals and the adapter's presence.
struct RouteOps {
    std::function<Status(const CoveringRoute&, std::uint64_t luid)> add_route;
    std::function<Status(std::uint64_t luid, const CoveringRoute&)> delete_route;
    std::function<Status(const std::vector<IpAddr>&)> add_nrpt_rule;
    std::function<Status(const std::vector<IpAddr>&)> remove_nrpt_rule;
    // Whether an interface still exists: what was made on an interface that is gone went
    // with it, so there is nothing left to undo there. The tunnel adapter is asked with the
    // GUID recorded for it, where there is one; a host route's physical interface by its LUID.
    std::function<Result<AdapterPresence>(std::uint64_t luid, const std::optional<platform::Guid>& guid)>
        adapter_present;
};
RouteOps production_route_ops();

class RouteGuard {
public:
    RouteGuard(AppliedState state, std::filesystem::path state_path, TunnelRouteConfig config, RouteOps ops,
               RouteProbeOps probes);
    RouteGuard(RouteGuard&& other) noexcept;
    RouteGuard& operator=(RouteGuard&&) = delete;
    RouteGuard(const RouteGuard&) = delete;
    RouteGuard& operator=(const RouteGuard&) = delete;
    // Runs the rollback.
    ~RouteGuard();

    // The changes made before a failure stay in the guard's state.
    Status apply();
    // Undoes the state; the remainder becomes the state and stays in the file. Never fails.
    void rollback();

    std::uint64_t adapter_luid() const { return luid_; }
    Result<platform::Guid> adapter_guid() const;
    const AppliedState& state() const { return state_; }
    const std::filesystem::path& state_path() const { return path_; }

private:
    Status record(const AppliedState& next);

    AppliedState state_;
    std::filesystem::path path_;
    TunnelRouteConfig config_;
    RouteOps ops_;
    RouteProbeOps probes_;
    std::uint64_t luid_ = 0;
    bool active_ = true;
};

// `pause` spaces the route verification's looks (and may end them when the run stops).
Result<RouteGuard> apply_tunnel_routes(TunnelRouteConfig config, const std::filesystem::path& state_path,
                                       PollPause pause = plain_pause());
// `probes` verify the routes at the end of apply (the verification window comes from
// NOLT_ROUTE_VERIFY_TIMEOUT_MS).
Result<RouteGuard> apply_routes_with_ops(TunnelRouteConfig config, const std::filesystem::path& state_path,
                                         std::uint64_t luid, std::string guid_text, RouteOps ops,
                                         RouteProbeOps probes = production_route_probe_ops());

// Undoes what `state` lists; returns what could not be undone. Changes on an adapter that no
// longer exists (no interface has its LUID, or the one that has it now has another GUID)
// count as undone, and nothing on that interface is touched.
AppliedState rollback_applied_state(const AppliedState& state, const RouteOps& ops);

// What a new session does with the remainder an earlier one could not undo: the changes that
// outlive every adapter (the policy rule, a server host route) are carried into the new
// session's record, to be undone at its end; changes still in force on another adapter
// cannot be, and neither can a host route other than the one this session adds (`server`,
// when known). Returns the state the new record starts from, or the error that ends the
// start, naming each change left, how to remove it by hand and the file to delete after.
Result<AppliedState> carry_leftover(const AppliedState& left, std::uint64_t luid, const std::string& guid_text,
                                    const std::optional<ServerRoute>& server, const std::filesystem::path& state_path);
// The changes of `left` as a sentence each, with how to undo it by hand.
std::vector<std::string> describe_leftover(const AppliedState& left);
// The error that ends a start over them: each change, how to remove it, the file to delete.
Error leftover_refusal(const AppliedState& left, const std::filesystem::path& state_path);
// Before any attempt of a run (and after a route setup failed, once that attempt's adapter
// is released): whether the route-state file still holds changes this run cannot take over
// (see `carry_leftover`), or is a record that can be neither used nor moved aside (see
// `read_route_state_or_keep_aside`, through `keep`); the error ends the run. Changes on a
// recorded adapter that is gone went with it, as the rollback judges them (through `ops`:
// the production table when none is given).
Status check_route_leftovers(const std::filesystem::path& state_path, const IpAddr& server_ip);
Status check_route_leftovers(const std::filesystem::path& state_path, const IpAddr& server_ip, const RouteOps& ops,
                             const KeepAside& keep = production_keep_aside());
// Whether the route was created now: a route that already existed is not ours to delete.
Result<bool> add_server_host_route(const ServerRoute& route);
Status restore_interface_metric(std::uint64_t luid, const InterfaceMetricState& entry);
// "::/1" and the like.
Result<CoveringRoute> parse_ipv6_prefix(std::string_view text);

}  // namespace nolt::windows
