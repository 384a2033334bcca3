#pragma once
// The routing changes of a full-tunnel run as the route-state file records them, the
// protected folder that holds the file, its crash-safe writer, and the repair at start-up
// that undoes what a crashed run left behind.
#include "client/windows/run_lock.hpp"
#include "common/result.hpp"
#include "platform/folder.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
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
// The most a route record may hold: 4 MiB, where a session's takes a few KiB. A larger one
// is not read but refused, as a damaged one is. The record holds [tun] dns_servers whole, so
// it is sized for the largest record a configuration can make: a 1 MiB configuration of
// nothing but the shortest address ("::", five bytes with its quotes and comma) is written
// as some 2 MiB (ten bytes each, indented on lines of their own).
inline constexpr std::size_t kRouteRecordMaxBytes = std::size_t{4} << 20;

// The state folder as a start holds it: reached through ProgramData without following a link,
// and judged, locked and moved through that hold, whatever its name names meanwhile.
using StateDirHold = std::shared_ptr<const platform::Folder>;

// The route records in a folder that is not used, for a WARN to name: the first few by name,
// and how many more there are. A folder anyone made may hold any number of any names.
struct StateDirRecords {
    std::vector<std::string> names;  // sorted, at most kStateDirRecordsNamed
    std::size_t more = 0;
    // The listing ended at a stop request, unfinished: the start goes no further.
    bool stopped = false;
    bool operator==(const StateDirRecords&) const = default;
};
// Whether the run has been asked to stop; an empty one never is.
using StateDirStopping = std::function<bool()>;
// How many entries the listing of a folder that is not used goes through between two looks
// at the stop request: a folder anyone made may hold millions.
inline constexpr std::size_t kStateDirEntriesPerLook = 4096;
// What a start asked to stop while it listed such a folder ends with; nothing was changed.
inline constexpr std::string_view kStateDirStoppedText = "the state folder was left as it was: the run is stopping";
inline constexpr std::size_t kStateDirRecordsNamed = 5;
// How much of each name the WARN shows, in bytes of its UTF-8 before escaping: a name may be
// 255 characters long.
inline constexpr std::size_t kStateDirRecordNameShown = 64;

// The folder operations `ensure_secure_state_dir` goes through, in their fixed order.
struct StateDirOps {
    // Makes the folder with its protection from the start, and holds it: null when anything
    // stands at its name already.
    std::function<Result<StateDirHold>(const std::filesystem::path&)> create_dir;
    // No element of the path is a reparse point.
    std::function<Status(const std::filesystem::path&)> reject_reparse_point;
    // What stands at the name, held as a folder without following a link; null when nothing
    // is there any more. A link or anything but a folder is an error.
    std::function<Result<StateDirHold>(const std::filesystem::path&)> open_dir;
    std::function<Result<bool>(const platform::Folder&)> owner_is_trusted;
    std::function<Status(const platform::Folder&)> check_acl;
    // The run's lock, in the folder (take_run_lock).
    std::function<Result<std::shared_ptr<void>, RunLockRefusal>(const platform::Folder&)> take_lock;
    // Whether a run holds the lock of a folder that is not used, asked without making or
    // writing anything in it (probe_run_lock).
    std::function<Result<void, RunLockRefusal>(const platform::Folder&)> probe_lock;
    // The names in it of route records and their temporary and kept copies; never read.
    std::function<StateDirRecords(const platform::Folder&)> records;
    // Renames the folder held, never what its name names by then, within ProgramData to a
    // free name; the new path. ERROR_ALREADY_EXISTS: every name it may take is taken.
    std::function<Result<std::filesystem::path, platform::SystemError>(const platform::Folder&)> move_aside;
    // The pause before another look at a name that changed while it was looked at.
    std::function<void(std::chrono::milliseconds)> pause;
};
// `stopping` ends the listing of a folder that is not used (records).
StateDirOps production_state_dir_ops(StateDirStopping stopping = {});

// The state folder's protection, as its SDDL text: full control for LocalSystem and the
// Administrators alone, nothing inherited from ProgramData, and an owner that the trust check
// trusts named in it (LocalSystem when this process runs as LocalSystem, the Administrators
// otherwise), whatever owner the token would give.
std::string state_dir_sddl(bool runs_as_local_system);
// That text for this process, converted.
Result<platform::SecurityDescriptor> state_dir_descriptor();

// The state folder as a start holds it, and the run's lock in it.
struct SecureStateDir {
    StateDirHold folder;
    std::shared_ptr<void> lock;  // released when the last copy goes
};
// The protected folder of the route state, and the run's lock in it.
struct RouteStateDir {
    std::filesystem::path state_file;
    std::shared_ptr<void> run_lock;  // released when the last copy goes
    StateDirHold folder;
};
// ProgramData\nolt made secure, with the run's lock taken in it; the state file's path in it.
// The folder's errors carry "Failed to prepare the route state directory"; a refused lock's
// error is the refusal alone.
// A stop request while a folder that is not used is listed ends it with kStateDirStoppedText.
Result<RouteStateDir> prepare_route_state_dir(StateDirStopping stopping = {});
// A folder that cannot be trusted is never used, and nothing in it is read, changed or
// deleted: once no run is found holding its lock, it is moved aside whole (its records with
// it, named in a WARN) and a new one is made, protected from the start, in which the lock is
// taken. A folder that a running session holds is left as it is, and the start ends. So
// does a start that a program which is no run stands in the way of (holding the lock, or a
// file open in the folder, or making the folder again each time it moved, or every name it
// may move to taken): its error says what stands where, why the folder is not trusted, and
// what an administrator does.
Result<SecureStateDir> ensure_secure_state_dir(const std::filesystem::path& dir, const StateDirOps& ops);

// A data directory that is the state folder, lies inside it or holds it, told by which
// folders they are (FolderId), never by their names: refused, since the run's own files there
// (the pid file, the statistics, the legacy record it deletes) would meet the route records.
// Judged before any of it is made, from the deepest of its folders that exists: one still to
// be made inside the state folder is refused too. The error names both folders and says to
// choose another data_dir. `data_dir` must have been reached with Links::Refuse, so that
// every folder it lies in was walked.
Status refuse_data_dir_at_state_dir(const platform::FolderReach& data_dir, const platform::Folder& state_dir);

// Writes through route_state.json.tmp beside `path` (created exclusively, never followed,
// protected as the folder protects what is made in it), flushed, then renamed over the file.
Status write_route_state(const std::filesystem::path& path, const AppliedState& state);
// The file's text when it is one the client can trust; nullopt when there is none.
Result<std::optional<std::string>> open_trusted_state_file(const std::filesystem::path& path);

// Moves a record out of the way of the next write, keeping it for a person
// (file::keep_aside); the new path, or the system's error.
using KeepAside = std::function<Result<std::filesystem::path, std::error_code>(const std::filesystem::path&)>;
KeepAside production_keep_aside();
// The record at `path` when it can be acted on. One that exists but cannot be (refused as
// untrusted or unreadable, a folder, or text that does not parse) is never read further or
// acted on: it is moved aside with a WARN that names where it went and says that the routes
// it listed must be checked by hand, and counts as none. The error: such a record could not
// be moved aside, and since nothing may write over a record nobody restored from, the run
// cannot start. `found`: the WARN of a record found, logged before its text is parsed.
Result<std::optional<AppliedState>> read_route_state_or_keep_aside(const std::filesystem::path& path,
                                                                   std::string_view found = {},
                                                                   const KeepAside& keep = production_keep_aside());
struct RouteOps;
// Repairs what a crashed run left, logging every problem. Fails only when a record it could
// not use could not be moved aside either: the start then ends before anything writes a
// record of its own. The undo goes through `ops` (the production table when none is given).
Status restore_leftover_route_state(const std::filesystem::path& path);
Status restore_leftover_route_state(const std::filesystem::path& path, const RouteOps& ops,
                                    const KeepAside& keep = production_keep_aside());
// After the start-up rollback: deletes the file or keeps the remainder in it.
void restore_from_state(const std::filesystem::path& path, const AppliedState& remaining);
// Deletes the file when nothing remains; otherwise logs `warning` and writes the remainder.
void keep_remainder(const std::filesystem::path& path, const AppliedState& remaining, std::string_view warning);

// route_state.json.tmp beside the state file.
std::filesystem::path route_state_temp_path(const std::filesystem::path& path);

}  // namespace nolt::windows
