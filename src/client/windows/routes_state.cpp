#include "client/windows/routes_state.hpp"

#include "client/windows/routes.hpp"
#include "client/windows/sec.hpp"
#include "platform/address_text.hpp"
#include "platform/file.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "platform/file_attributes.hpp"
#include "platform/known_folders.hpp"
#include "platform/library.hpp"
#include "platform/security_descriptor.hpp"
#include "platform/state_file.hpp"

#include <array>

namespace nolt::windows {

NOLT_LOG_TARGET("nolt::windows::routes");

namespace {

constexpr char kStateDirSddl[] = "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";
constexpr const char* kPrepareContext = "Failed to prepare the route state directory";

// Either family, in its usual text form.
struct IpAddrText {
    static std::string expected() { return "IP address"; }
    static record::ReadStatus read(const record::Value& v, IpAddr& out) {
        if (!v.is_string()) return fail(record::errors::invalid_type(v, expected()));
        const auto a = platform::parse_address(v.text);
        if (!a) return fail(record::errors::custom("invalid IP address syntax", v.pos));
        out = *a;
        return {};
    }
    static void write(record::JsonWriter& w, const IpAddr& a) { w.string(a.to_string()); }
};
struct IpAddrList {
    static std::string expected() { return "a sequence"; }
    static record::ReadStatus read(const record::Value& v, std::vector<IpAddr>& out) {
        if (!v.is_array()) return fail(record::errors::invalid_type(v, expected()));
        out.clear();
        for (const auto& item : v.items) {
            IpAddr a;
            auto st = IpAddrText::read(item, a);
            if (!st) return st;
            out.push_back(a);
        }
        return {};
    }
    static void write(record::JsonWriter& w, const std::vector<IpAddr>& list) {
        w.begin_array();
        for (const auto& a : list) IpAddrText::write(w, a);
        w.end_array();
    }
};

}  // namespace

constexpr auto describe_record(record::type_tag<ServerRoute>) {
    using T = ServerRoute;
    using namespace record;
    return define_record<T>("ServerRoute", field<IpAddrText>("server_ip", &T::server_ip, required),
                            field<IpAddrText>("gateway", &T::gateway, required),
                            field("interface_luid", &T::interface_luid, required));
}
constexpr auto describe_record(record::type_tag<CoveringRoute>) {
    using T = CoveringRoute;
    using namespace record;
    return define_record<T>("CoveringRoute", field<IpAddrText>("prefix", &T::prefix, required),
                            field("prefix_len", &T::prefix_len, required),
                            field<record::Optional<IpAddrText>>("next_hop", &T::next_hop));
}
constexpr auto describe_record(record::type_tag<InterfaceMetricState>) {
    using T = InterfaceMetricState;
    using namespace record;
    return define_record<T>("InterfaceMetricState", field("family", &T::family, required),
                            field("use_automatic_metric", &T::use_automatic_metric, required),
                            field("metric", &T::metric, required));
}
constexpr auto describe_record(record::type_tag<AppliedState>) {
    using T = AppliedState;
    using namespace record;
    return define_record<T>("AppliedState", field("adapter_luid", &T::adapter_luid),
                            field("adapter_guid", &T::adapter_guid), field("server_route", &T::server_route),
                            field("routes", &T::routes, required),
                            field<IpAddrList>("dns_servers", &T::dns_servers, required),
                            field("nrpt_dot_rule", &T::nrpt_dot_rule),
                            field("interface_metrics", &T::interface_metrics, required));
}

bool AppliedState::is_empty() const {
    return !server_route && routes.empty() && dns_servers.empty() && interface_metrics.empty() && !nrpt_dot_rule;
}

std::string route_state_to_json(const AppliedState& state) { return record::to_json_pretty(state, 2); }

Result<AppliedState> route_state_from_json(std::string_view text) { return record::from_json<AppliedState>(text); }

std::filesystem::path route_state_temp_path(const std::filesystem::path& path) {
    std::filesystem::path temp = path;
    return temp.replace_extension("json.tmp");
}

// --- the folder

namespace {

Result<std::filesystem::path> program_data_dir() {
    auto folder = platform::get_known_folder_path(platform::KnownFolder::ProgramData);
    if (!folder) return fail(Error(folder.error().text()).context("SHGetKnownFolderPath(FOLDERID_ProgramData) failed"));
    auto text = platform::utf16_to_utf8(*folder);
    if (!text) return fail(Error("ProgramData path is not valid UTF-16"));
    return std::filesystem::path(*text);
}

Result<platform::SecurityDescriptor> state_dir_descriptor() {
    auto sd = platform::convert_string_security_descriptor(kStateDirSddl, 1);
    if (!sd) return fail(Error(sd.error().text()).context("failed to build security descriptor for the state directory"));
    return *sd;
}

Error code_error(std::uint32_t code) { return Error(platform::SystemError{code}.text()); }

Result<bool> create_state_dir(const std::filesystem::path& dir) {
    NOLT_TRY(auto sd, state_dir_descriptor());
    const auto code = platform::create_directory(dir, sd);
    if (code == 0) return true;
    if (code == platform::kErrorAlreadyExists) return false;
    return fail(code_error(code).context(fmt::format("Failed to create {}", dir.string())));
}

Status take_state_dir_ownership(const std::filesystem::path& dir) {
    NOLT_TRY_VOID(enable_take_ownership_privilege());
    NOLT_TRY(Sid admins, well_known_sid(platform::kWinBuiltinAdministratorsSid));
    platform::ObjectSecurity sec;
    sec.owner = admins;
    return check_win32(platform::set_named_security_info(platform::widen_path(dir.string()),
                                                         platform::kOwnerSecurityInformation, sec),
                       "SetNamedSecurityInfoW(owner)");
}

// The folder's, or the lock file's in it: the same two entries, inherited further only by
// what a folder holds.
Status reset_state_dir_dacl(const std::filesystem::path& dir) {
    NOLT_TRY(auto sd, state_dir_descriptor());
    if (!sd.allow_system && !sd.allow_admins) return fail(Error("state directory security descriptor has no DACL"));
    NOLT_TRY(Sid system, well_known_sid(platform::kWinLocalSystemSid));
    NOLT_TRY(Sid admins, well_known_sid(platform::kWinBuiltinAdministratorsSid));
    platform::ObjectSecurity sec;
    platform::Acl acl;
    std::error_code ec;
    const std::uint8_t kInherit =
        std::filesystem::is_directory(dir, ec) ? 0x3 : 0x0;  // OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE
    if (sd.allow_system) acl.aces.push_back({platform::kAccessAllowedAceType, kInherit, platform::kGenericAll, system});
    if (sd.allow_admins) acl.aces.push_back({platform::kAccessAllowedAceType, kInherit, platform::kGenericAll, admins});
    sec.dacl = std::move(acl);
    return check_win32(
        platform::set_named_security_info(platform::widen_path(dir.string()),
                                          platform::kDaclSecurityInformation |
                                              platform::kProtectedDaclSecurityInformation,
                                          sec),
        "SetNamedSecurityInfoW(DACL)");
}

Status delete_state_dir_contents(const std::filesystem::path& dir, const std::optional<std::string>& spare) {
    // The whole listing first: removing entries while reading the folder can skip some.
    std::vector<std::filesystem::directory_entry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) entries.push_back(*it);
    if (ec) return fail(Error(ec.message()).context(fmt::format("Failed to enumerate {}", dir.string())));
    for (const auto& entry : entries) {
        const auto& path = entry.path();
        if (spare && path.filename() == *spare) continue;
        const auto status = entry.symlink_status(ec);
        if (ec) return fail(Error(ec.message()).context(fmt::format("Failed to inspect leftover {}", path.string())));
        // remove_all never follows a link inside what it removes; a link itself is removed
        // as a file.
        if (status.type() == std::filesystem::file_type::directory) std::filesystem::remove_all(path, ec);
        else std::filesystem::remove(path, ec);
        if (ec) return fail(Error(ec.message()).context(fmt::format("Failed to delete leftover {}", path.string())));
    }
    return {};
}

}  // namespace

StateDirOps production_state_dir_ops() {
    StateDirOps ops;
    ops.create_dir = create_state_dir;
    ops.reject_reparse_point = [](const std::filesystem::path& p) { return reject_reparse_point(p); };
    ops.owner_is_trusted = [](const std::filesystem::path& p) -> Result<bool> {
        NOLT_TRY(TrustedSet trusted, trusted_principals());
        return path_owner_is_trusted(p, trusted);
    };
    ops.check_acl = [](const std::filesystem::path& p) -> Status {
        NOLT_TRY(TrustedSet trusted, trusted_principals());
        return check_trusted_acl(p, trusted);
    };
    ops.take_ownership = take_state_dir_ownership;
    ops.reset_dacl = reset_state_dir_dacl;
    ops.delete_contents = delete_state_dir_contents;
    ops.take_lock = [](const std::filesystem::path& dir) { return take_run_lock(dir); };
    return ops;
}

Result<RouteStateDir> prepare_route_state_dir() {
    auto base = program_data_dir();
    if (!base) return fail(std::move(base).error().context(kPrepareContext));
    const auto dir = *base / "nolt";
    NOLT_TRY(std::shared_ptr<void> lock, ensure_secure_state_dir(dir, production_state_dir_ops()));
    return RouteStateDir{dir / "route_state.json", std::move(lock)};
}

Result<std::shared_ptr<void>> ensure_secure_state_dir(const std::filesystem::path& dir, const StateDirOps& ops) {
    // The folder's own failures say that they are; a refused lock speaks for itself.
    auto step = [](Status st) -> Status {
        if (!st) return fail(std::move(st).error().context(kPrepareContext));
        return {};
    };
    auto lock_in = [&]() -> Result<std::shared_ptr<void>> {
        auto lock = ops.take_lock(dir);
        if (!lock) return fail(std::move(lock).error().error);
        return std::move(lock).value();
    };
    auto created = ops.create_dir(dir);
    if (!created) return fail(std::move(created).error().context(kPrepareContext));
    if (*created) return lock_in();
    // A junction is never followed, not even to take the lock.
    NOLT_TRY_VOID(step(ops.reject_reparse_point(dir)));
    auto owner_trusted = ops.owner_is_trusted(dir);
    if (!owner_trusted) return fail(std::move(owner_trusted).error().context(kPrepareContext));
    if (*owner_trusted && ops.check_acl(dir)) return lock_in();
    // The repair deletes what the folder holds: a running session's record and lock among
    // them, were one running. So the lock comes first; a folder whose lock a running session
    // holds is left as it is, and this start ends.
    auto lock = ops.take_lock(dir);
    if (!lock && lock.error().kind == RunLockRefusal::Kind::Held) return fail(std::move(lock).error().error);
    NOLT_WARN("state directory {} was not securely owned/configured; taking ownership, resetting its ACL and "
              "deleting its contents",
              dir.string());
    NOLT_TRY_VOID(step(ops.take_ownership(dir)));
    NOLT_TRY_VOID(step(ops.reset_dacl(dir)));
    if (lock) {
        // The lock file stays, held, and becomes the folder's own like everything made in it:
        // whoever could write the folder may have made it.
        const auto lock_file = dir / kRunLockFileName;
        NOLT_TRY_VOID(step(ops.take_ownership(lock_file)));
        NOLT_TRY_VOID(step(ops.reset_dacl(lock_file)));
        NOLT_TRY_VOID(step(ops.delete_contents(dir, std::string(kRunLockFileName))));
        return std::move(lock).value();
    }
    // What stood at the lock's path was no lock a run can hold (a folder, a link, a file that
    // would not open): it goes with the rest, and the lock is made anew.
    NOLT_TRY_VOID(step(ops.delete_contents(dir, std::nullopt)));
    return lock_in();
}

// --- the file

Status write_route_state(const std::filesystem::path& path, const AppliedState& state) {
    const std::string text = route_state_to_json(state);
    const auto temp = route_state_temp_path(path);
    // The folder's protection, not the writer's: whoever of LocalSystem and the
    // Administrators starts the client next must be able to open it to repair what it lists.
    auto written = file::replace(path, text, {.temp_path = temp, .inherit_folder_security = true});
    if (written) return {};
    const auto& e = written.error();
    Error cause(e.code.message());
    switch (e.step) {
        case file::WriteStep::Open:
            return fail(cause.context(
                fmt::format("Refusing to write {}: CREATE_NEW never overwrites an existing file", temp.string())));
        case file::WriteStep::Replace:
            return fail(cause.context(fmt::format("Failed to rename {} over {}", temp.string(), path.string())));
        case file::WriteStep::Write:
        case file::WriteStep::Sync: break;
    }
    return fail(cause.context(fmt::format("Failed to write {}", temp.string())));
}

Result<std::optional<std::string>> open_trusted_state_file(const std::filesystem::path& path) {
    using Text = std::optional<std::string>;
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(path, ec).type();
    if (type == std::filesystem::file_type::not_found) return Text();
    NOLT_TRY_VOID(reject_reparse_point(path));
    // The open would only refuse it, with a reason that names neither the path nor a folder.
    if (type == std::filesystem::file_type::directory)
        return fail(Error(fmt::format("{} is a folder, not a file", path.string())));
    auto file = platform::ReadOnlyFile::open(path, platform::kFileFlagOpenReparsePoint);
    if (!file) {
        if (file.error().code == platform::kErrorFileNotFound) return Text();
        return fail(Error(file.error().text()).context(fmt::format("Failed to open {}", path.string())));
    }
    // The checks and the read go to the file this handle holds, whatever the path names now.
    auto attributes = file->attributes();
    if (!attributes) return fail(Error(attributes.error().text()).context("GetFileInformationByHandle failed"));
    if (*attributes & platform::kFileAttributeReparsePoint) return fail(Error("file is a reparse point/junction"));
    NOLT_TRY(TrustedSet trusted, trusted_principals());
    NOLT_TRY(bool owner_ok, handle_owner_sid(file->fd(), trusted));
    if (!owner_ok) return fail(Error("file owner is neither SYSTEM nor Administrators"));
    std::string text;
    std::array<std::uint8_t, 4096> chunk;
    for (;;) {
        auto n = file->read(chunk);
        if (!n) return fail(Error(n.error().text()).context(fmt::format("Failed to read {}", path.string())));
        if (*n == 0) break;
        text.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    if (!utf8::is_valid(text))
        return fail(Error(file::not_utf8_error().message()).context(fmt::format("Failed to read {}", path.string())));
    return Text(std::move(text));
}

KeepAside production_keep_aside() {
    return [](const std::filesystem::path& path) { return file::keep_aside(path, UtcTime::now().secs); };
}

namespace {

// A record that is not acted on goes out of the way of the new session's first write: left
// in place, it would be replaced, and with it the only account of what an earlier session
// changed. `why` says why it is not acted on, in the words of the WARN that starts with it.
Status keep_unused_record(const std::filesystem::path& path, const std::string& why, const KeepAside& keep) {
    auto kept = keep(path);
    if (kept) {
        NOLT_WARN("{}; moved it to {} for manual inspection: the routes it listed may remain and must be checked by "
                  "hand",
                  why, kept->string());
        return {};
    }
    return fail(make_error("{}; it could not be moved aside ({}), and a route record nobody restored from is never "
                           "written over: check by hand the routes it may list, then move {} out of the way",
                           why, file::error_text(kept.error()), path.string()));
}

}  // namespace

Result<std::optional<AppliedState>> read_route_state_or_keep_aside(const std::filesystem::path& path,
                                                                   std::string_view found, const KeepAside& keep) {
    using State = std::optional<AppliedState>;
    auto text = open_trusted_state_file(path);
    if (!text) {
        // Never read or acted on: only moved.
        NOLT_TRY_VOID(keep_unused_record(
            path, fmt::format("refusing to restore from untrusted route state {}: {}", path.string(),
                              text.error().one_line()),
            keep));
        return State();
    }
    if (!*text) return State();
    if (!found.empty()) NOLT_WARN("{}", found);
    auto state = route_state_from_json(**text);
    if (!state) {
        NOLT_TRY_VOID(keep_unused_record(
            path, fmt::format("could not parse route state file ({})", state.error().one_line()), keep));
        return State();
    }
    return State(std::move(state).value());
}

Status restore_leftover_route_state(const std::filesystem::path& path) {
    return restore_leftover_route_state(path, production_route_ops());
}

Status restore_leftover_route_state(const std::filesystem::path& path, const RouteOps& ops, const KeepAside& keep) {
    const auto temp = route_state_temp_path(path);
    if (const auto code = platform::delete_file(temp); code == 0)
        NOLT_WARN("removed leftover state temp file {}", temp.string());
    else if (code != platform::kErrorFileNotFound)
        NOLT_WARN("could not remove leftover state temp file {}: {}", temp.string(), code_error(code).message());

    NOLT_TRY(std::optional<AppliedState> state,
             read_route_state_or_keep_aside(
                 path, fmt::format("found leftover route state at {}; restoring system routing", path.string()), keep));
    if (!state) return {};
    const AppliedState remaining = rollback_applied_state(*state, ops);
    restore_from_state(path, remaining);
    return {};
}

void restore_from_state(const std::filesystem::path& path, const AppliedState& remaining) {
    keep_remainder(path, remaining, fmt::format("route restore incomplete; keeping {} for the next start", path.string()));
}

void keep_remainder(const std::filesystem::path& path, const AppliedState& remaining, std::string_view warning) {
    if (remaining.is_empty()) {
        (void)platform::delete_file(path);
        return;
    }
    NOLT_WARN("{}", warning);
    if (auto written = write_route_state(path, remaining); !written)
        NOLT_WARN("failed to persist remaining route state: {}", written.error().one_line());
}

}  // namespace nolt::windows
