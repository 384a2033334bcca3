#pragma once
// The routing changes of a full-tunnel run as the route-state file records them, the
// protected folder that holds the file, its crash-safe writer, and the repair at start-up
// that undoes what a crashed run left behind.
#include "common/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::windows {

using IpAddr = boost::asio::ip::address;

// The host route that pins the VPN server to the physical gateway.
struct ServerRoute {
    IpAddr server_ip;
    // The physical gateway of the server's family.
    IpAddr gateway;
    std::uint64_t interface_luid = 0;
    bool operator==(const ServerRoute&) const = default;
};

struct CoveringRoute {
    IpAddr prefix;
    std::uint8_t prefix_len = 0;
    // None: on-link through the adapter.
    std::optional<IpAddr> next_hop;
    bool operator==(const CoveringRoute&) const = default;
};

// The adapter's metric settings of one address family from before the change.
struct InterfaceMetricState {
    std::uint16_t family = 0;
    bool use_automatic_metric = false;
    std::uint32_t metric = 0;
    bool operator==(const InterfaceMetricState&) const = default;
};

struct AppliedState {
    std::optional<std::uint64_t> adapter_luid;
    std::optional<std::string> adapter_guid;
    std::optional<ServerRoute> server_route;
    std::vector<CoveringRoute> routes;
    std::vector<IpAddr> dns_servers;
    bool nrpt_dot_rule = false;
    std::vector<InterfaceMetricState> interface_metrics;

    // Nothing to undo; the adapter identities do not count.
    bool is_empty() const;
    bool operator==(const AppliedState&) const = default;
};

// The file's text: pretty-printed, two-space indentation, every key, no trailing newline.
std::string route_state_to_json(const AppliedState& state);
Result<AppliedState> route_state_from_json(std::string_view text);

// The folder operations `ensure_secure_state_dir` goes through, in their fixed order.
struct StateDirOps {
    // true: created now (secure by construction); false: it already existed.
    std::function<Result<bool>(const std::filesystem::path&)> create_dir;
    std::function<Status(const std::filesystem::path&)> reject_reparse_point;
    std::function<Result<bool>(const std::filesystem::path&)> owner_is_trusted;
    std::function<Status(const std::filesystem::path&)> check_acl;
    std::function<Status(const std::filesystem::path&)> take_ownership;
    std::function<Status(const std::filesystem::path&)> reset_dacl;
    std::function<Status(const std::filesystem::path&)> delete_contents;
};
StateDirOps production_state_dir_ops();

// ProgramData\nolt made secure; the state file's path in it.
Result<std::filesystem::path> prepare_route_state_dir();
Status ensure_secure_state_dir(const std::filesystem::path& dir, const StateDirOps& ops);

// Writes through route_state.json.tmp beside `path` (created exclusively, never followed,
// protected as the folder protects what is made in it), flushed, then renamed over the file.
Status write_route_state(const std::filesystem::path& path, const AppliedState& state);
// The file's text when it is one the client can trust; nullopt when there is none.
Result<std::optional<std::string>> open_trusted_state_file(const std::filesystem::path& path);
struct RouteOps;
// Repairs what a crashed run left; logs every problem and never fails. The undo goes through
// `ops` (the production table when none is given).
void restore_leftover_route_state(const std::filesystem::path& path);
void restore_leftover_route_state(const std::filesystem::path& path, const RouteOps& ops);
// A file that could not be parsed (`why`): nothing is undone from it, since what it listed
// cannot be told; it is moved aside in its folder (file::keep_aside), keeping its
// protection, before the new session writes its own, and a WARN names where it went.
void keep_damaged_route_state(const std::filesystem::path& path, const Error& why);
// After the start-up rollback: deletes the file or keeps the remainder in it.
void restore_from_state(const std::filesystem::path& path, const AppliedState& remaining);
// Deletes the file when nothing remains; otherwise logs `warning` and writes the remainder.
void keep_remainder(const std::filesystem::path& path, const AppliedState& remaining, std::string_view warning);

// route_state.json.tmp beside the state file.
std::filesystem::path route_state_temp_path(const std::filesystem::path& path);

}  // namespace nolt::windows
