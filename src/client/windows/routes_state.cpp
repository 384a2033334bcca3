#include "client/windows/routes_state.hpp"

#include "client/windows/routes.hpp"
#include "client/windows/sec.hpp"
#include "platform/address_text.hpp"
#include "platform/file.hpp"
#include "common/log.hpp"
#include "common/untrusted.hpp"
#include "common/record.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "platform/file_attributes.hpp"
#include "platform/known_folders.hpp"
#include "platform/library.hpp"
#include "platform/security_descriptor.hpp"
#include "platform/state_file.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <thread>

namespace nolt::windows {

NOLT_LOG_TARGET("nolt::windows::routes");

namespace {

constexpr char kStateDirDacl[] = "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";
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

std::string state_dir_sddl(bool runs_as_local_system) {
    return std::string(runs_as_local_system ? "O:SY" : "O:BA") + kStateDirDacl;
}

Result<platform::SecurityDescriptor> state_dir_descriptor() {
    constexpr const char* context = "failed to build security descriptor for the state directory";
    auto system = runs_as_local_system();
    if (!system) return fail(std::move(system).error().context(context));
    auto sd = platform::convert_string_security_descriptor(state_dir_sddl(*system), 1);
    if (!sd) return fail(Error(sd.error().text()).context(context));
    return *sd;
}

namespace {

Result<std::filesystem::path> program_data_dir() {
    auto folder = platform::get_known_folder_path(platform::KnownFolder::ProgramData);
    if (!folder) return fail(Error(folder.error().text()).context("SHGetKnownFolderPath(FOLDERID_ProgramData) failed"));
    auto text = platform::utf16_to_utf8(*folder);
    if (!text) return fail(Error("ProgramData path is not valid UTF-16"));
    return std::filesystem::path(*text);
}

Error code_error(std::uint32_t code) { return Error(platform::SystemError{code}.text()); }

// ProgramData, where the state folder lives. Only administrators can change it or what
// leads to it, so it is opened by its path.
Result<platform::Folder> program_data_folder(const std::filesystem::path& dir) {
    auto parent = platform::Folder::open(dir.parent_path(), platform::Folder::Links::Follow, false);
    if (!parent) {
        return fail(Error(parent.error().error.text()).context(fmt::format("Failed to open {}", untrusted_path(dir.parent_path()))));
    }
    return std::move(parent).value();
}

Result<StateDirHold> create_state_dir(const std::filesystem::path& dir) {
    NOLT_TRY(auto sd, state_dir_descriptor());
    NOLT_TRY(platform::Folder parent, program_data_folder(dir));
    auto made = parent.create_folder(dir.filename(), sd);
    if (made) return StateDirHold(std::make_shared<platform::Folder>(std::move(made).value()));
    if (made.error().code == platform::kErrorAlreadyExists) return StateDirHold();
    return fail(code_error(made.error().code).context(fmt::format("Failed to create {}", untrusted_path(dir))));
}

Result<StateDirHold> open_state_dir(const std::filesystem::path& dir) {
    NOLT_TRY(platform::Folder parent, program_data_folder(dir));
    auto opened = parent.open_folder(dir.filename());
    if (opened) return StateDirHold(std::make_shared<platform::Folder>(std::move(opened).value()));
    switch (opened.error().code) {
        case platform::kErrorFileNotFound: return StateDirHold();
        case platform::kErrorStoppedOnSymlink: return fail(make_error("{} is a reparse point/junction", untrusted_path(dir)));
        case platform::kErrorDirectory: return fail(make_error("{} is not a folder", untrusted_path(dir)));
        default: break;
    }
    return fail(code_error(opened.error().code).context(fmt::format("Failed to open {}", untrusted_path(dir))));
}

// What a person must look at in a folder that is not used: the record, its temporary file
// and the copies kept of earlier ones. The first names are kept and the rest counted.
StateDirRecords state_dir_records(const platform::Folder& folder, const StateDirStopping& stopping) {
    StateDirRecords records;
    std::size_t seen = 0;
    auto take = [&](platform::FolderEntry entry) {
        if (++seen % kStateDirEntriesPerLook == 0 && stopping && stopping()) {
            records.stopped = true;
            return false;
        }
        std::string name = platform::path_to_utf8(entry.name);
        if (!name.starts_with("route_state")) return true;
        auto& names = records.names;
        names.insert(std::upper_bound(names.begin(), names.end(), name), std::move(name));
        if (names.size() > kStateDirRecordsNamed) {
            names.pop_back();
            ++records.more;
        }
        return true;
    };
    (void)folder.visit(take);
    return records;
}

Result<std::filesystem::path, platform::SystemError> move_state_dir_aside(const platform::Folder& folder) {
    const std::filesystem::path& dir = folder.path();
    const auto now = UtcTime::now().secs;
    for (unsigned n = 1;; ++n) {
        const auto aside = file::aside_name(dir.filename(), "untrusted", now, n);
        auto moved = folder.move_to(aside);
        if (moved) return dir.parent_path() / aside;
        if (moved.error().code != platform::kErrorAlreadyExists || n == 100) return fail(moved.error());
    }
}

}  // namespace

StateDirOps production_state_dir_ops(StateDirStopping stopping) {
    StateDirOps ops;
    ops.create_dir = create_state_dir;
    ops.reject_reparse_point = [](const std::filesystem::path& p) { return reject_reparse_point(p); };
    ops.open_dir = open_state_dir;
    ops.owner_is_trusted = [](const platform::Folder& folder) -> Result<bool> {
        NOLT_TRY(TrustedSet trusted, trusted_principals());
        return folder_owner_is_trusted(folder, trusted);
    };
    ops.check_acl = [](const platform::Folder& folder) -> Status {
        NOLT_TRY(TrustedSet trusted, trusted_principals());
        return check_trusted_acl(folder, trusted);
    };
    ops.take_lock = [](const platform::Folder& folder) { return take_run_lock(folder); };
    ops.probe_lock = [](const platform::Folder& folder) { return probe_run_lock(folder); };
    ops.records = [stopping = std::move(stopping)](const platform::Folder& folder) {
        return state_dir_records(folder, stopping);
    };
    ops.move_aside = move_state_dir_aside;
    ops.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return ops;
}

Result<RouteStateDir> prepare_route_state_dir(StateDirStopping stopping) {
    auto base = program_data_dir();
    if (!base) return fail(std::move(base).error().context(kPrepareContext));
    const auto dir = *base / "nolt";
    NOLT_TRY(SecureStateDir secure, ensure_secure_state_dir(dir, production_state_dir_ops(std::move(stopping))));
    return RouteStateDir{dir / "route_state.json", std::move(secure.lock), std::move(secure.folder)};
}

namespace {

// How often a start looks again at a name that changed while it was looked at (another start
// moved the folder, or took its lock for a moment), and how long it waits before it does.
constexpr int kStateDirLooks = 10;
constexpr std::chrono::milliseconds kStateDirLookPause{100};

// Why a folder held is not trusted: empty when it is. A check that cannot be made trusts
// nothing.
std::string distrust(const platform::Folder& folder, const StateDirOps& ops) {
    auto owner = ops.owner_is_trusted(folder);
    if (!owner) return owner.error().one_line();
    if (!*owner) return fmt::format("{} is owned by neither SYSTEM nor Administrators", untrusted_path(folder.path()));
    if (auto acl = ops.check_acl(folder); !acl) return acl.error().one_line();
    return {};
}

// A move that another start stood in the way of, or a moment's open file.
bool worth_another_look(const platform::SystemError& error) {
    return error.code == platform::kErrorFileNotFound || error.code == platform::kErrorAccessDenied ||
           error.code == platform::kErrorSharingViolation;
}

// A name read from the folder, as the WARN shows it: cut to a bound (on a character's
// boundary), and escaped.
std::string shown_record_name(std::string_view name) {
    if (name.size() <= kStateDirRecordNameShown) return escape_untrusted(name);
    return escape_untrusted(name.substr(0, utf8::prefix_length(name, kStateDirRecordNameShown))) + "...";
}

std::string shown_records(const StateDirRecords& records) {
    std::string text;
    for (const auto& name : records.names) {
        if (!text.empty()) text += ", ";
        text += shown_record_name(name);
    }
    if (records.more > 0) text += fmt::format(" and {} more", records.more);
    return text;
}

// Why the last look did not settle the name.
enum class Unsettled {
    Gone,         // the folder went away while it was looked at
    MoveRefused,  // a file in it was open, so it could not move
    Remade,       // it was moved aside, and something stood at the name again before the new one was made
};

}  // namespace

Result<SecureStateDir> ensure_secure_state_dir(const std::filesystem::path& dir, const StateDirOps& ops) {
    // A refused lock speaks for itself: no context of the preparation's.
    auto lock_in = [&](StateDirHold folder) -> Result<SecureStateDir> {
        auto lock = ops.take_lock(*folder);
        if (!lock) return fail(std::move(lock).error().error);
        return SecureStateDir{std::move(folder), std::move(lock).value()};
    };
    // What a start that meets a program that is not a run ends with: the folder, why it is
    // not trusted, what stands in the way, and what an administrator does.
    auto stood_in_the_way = [&](const std::string& why, const std::string& what, const std::string& remedy) {
        return fail(make_error("{} is not securely owned or configured ({}), and {}: an administrator must {}",
                               untrusted_path(dir), why, what, remedy)
                        .context(kPrepareContext));
    };
    Unsettled unsettled = Unsettled::Gone;
    std::string last_why, last_refusal;
    int moves = 0, remade = 0;
    bool moved = false;
    // A folder moved aside is always followed by the making of the new one, the last look's too.
    for (int look = 1; look <= kStateDirLooks || moved; ++look) {
        // Right after a move the new folder is made at once: no pause leaves the name free for
        // anyone else to take first.
        if (look > 1 && !moved) ops.pause(kStateDirLookPause);
        const bool after_move = std::exchange(moved, false);
        // Made now, it is protected from the moment it exists, and what is held is what was made.
        auto created = ops.create_dir(dir);
        if (!created) return fail(std::move(created).error().context(kPrepareContext));
        if (*created) return lock_in(std::move(*created));
        if (after_move) {
            unsettled = Unsettled::Remade;
            ++remade;
        }
        if (look > kStateDirLooks) break;
        // A junction is never followed, nor repaired.
        auto unlinked = ops.reject_reparse_point(dir);
        auto opened = ops.open_dir(dir);
        const bool gone = opened && !*opened;
        // What the check could not find was moved away meanwhile (by another start, say): the
        // name is looked at again. Any other refusal stands.
        if (!unlinked && !gone) return fail(std::move(unlinked).error().context(kPrepareContext));
        if (!opened) return fail(std::move(opened).error().context(kPrepareContext));
        if (gone) {
            unsettled = Unsettled::Gone;
            continue;
        }
        StateDirHold folder = std::move(*opened);
        const std::string why = distrust(*folder, ops);
        if (why.empty()) return lock_in(std::move(folder));
        // A folder whose protection changed while a session runs in it is that session's, and
        // nothing of it changes: the lock is asked first, without a thing made or written there.
        if (auto probed = ops.probe_lock(*folder); !probed) {
            using Kind = RunLockRefusal::Kind;
            if (probed.error().kind == Kind::Held) return fail(std::move(probed).error().error);
            if (probed.error().kind == Kind::Foreign) {
                return stood_in_the_way(why, probed.error().error.one_line() + "; it is not a full-tunnel run",
                                        "end that program, or remove the folder");
            }
        }
        // No run holds it, whatever stands at the lock's path: it moves aside whole, never
        // entered. The folder that moves is the one held, so nothing another start has made at
        // the name meanwhile moves with it.
        const StateDirRecords records = ops.records(*folder);
        if (records.stopped) return fail(Error(std::string(kStateDirStoppedText)));
        auto aside = ops.move_aside(*folder);
        if (!aside) {
            const auto& error = aside.error();
            if (error.code == platform::kErrorAlreadyExists) {
                return stood_in_the_way(
                    why,
                    fmt::format("it cannot be moved aside: every name it may take ({}.untrusted-<UTC time>, then -2 "
                                "to -100) is taken",
                                untrusted_path(dir)),
                    fmt::format("move those folders out of {} once the route records in them are checked, or "
                                "remove the folder",
                                untrusted_path(dir.parent_path())));
            }
            if (!worth_another_look(error)) {
                return fail(Error(error.text())
                                .context(fmt::format("could not move the untrusted {} aside", untrusted_path(dir)))
                                .context(kPrepareContext));
            }
            // Gone from its name, the folder was moved by another start; refused, a file in it
            // is open, which may be a moment's.
            unsettled = error.code == platform::kErrorFileNotFound ? Unsettled::Gone : Unsettled::MoveRefused;
            last_why = why;
            last_refusal = error.text();
            continue;
        }
        moved = true;
        ++moves;
        last_why = why;
        if (records.names.empty()) {
            NOLT_WARN("state directory {} was not securely owned/configured ({}); moved it to {} unread and made a "
                      "new one",
                      untrusted_path(dir), why, untrusted_path(*aside));
        } else {
            NOLT_WARN("state directory {} was not securely owned/configured ({}); moved it to {} unread and made a "
                      "new one: the route records in it ({}) were not restored from; the routes they list may remain "
                      "and must be checked by hand",
                      untrusted_path(dir), why, untrusted_path(*aside), shown_records(records));
        }
    }
    switch (unsettled) {
        case Unsettled::MoveRefused:
            return stood_in_the_way(last_why,
                                    fmt::format("it cannot be moved aside ({}): another program holds a file in it "
                                                "open, and Windows moves no folder in which a file is open; it is not "
                                                "a full-tunnel run",
                                                last_refusal),
                                    "end that program, or remove the folder");
        case Unsettled::Remade:
            return stood_in_the_way(last_why,
                                    fmt::format("another program made it again right after it was moved aside, "
                                                "before this start could make a new one ({} of the {} times it moved); "
                                                "it is not a full-tunnel run",
                                                remade, moves),
                                    "end that program, then start again");
        case Unsettled::Gone: break;
    }
    return fail(make_error("{} did not settle after {} looks: it went away while it was looked at", untrusted_path(dir),
                           kStateDirLooks)
                    .context(kPrepareContext));
}

Status refuse_data_dir_at_state_dir(const platform::FolderReach& data_dir, const platform::Folder& state_dir) {
    // Judged from the deepest of its folders that exists: what is still to be made below it
    // lies where that folder lies, and holds nothing yet.
    const platform::Folder& reached = data_dir.deepest;
    const char* where = nullptr;
    if (data_dir.whole() && reached.identity().same_as(state_dir.identity())) where = "is";
    else if (reached.lies_within(state_dir)) where = "lies inside";
    else if (data_dir.whole() && state_dir.lies_within(reached)) where = "holds";
    if (!where) return {};
    return fail(make_error("data_dir {} {} the full tunnel's state folder {}, where it keeps its route records, which "
                           "the data directory's files would meet: choose another data_dir",
                           untrusted_path(data_dir.path), where, untrusted_path(state_dir.path())));
}

// --- the file

Status write_route_state(const std::filesystem::path& path, const AppliedState& state) {
    const std::string text = route_state_to_json(state);
    const auto temp = route_state_temp_path(path);
    // The folder's protection, not the writer's: whoever of LocalSystem and the
    // Administrators starts the client next must be able to open it to repair what it lists.
    auto written = file::replace(path, text, {.temp_name = temp.filename(), .inherit_folder_security = true});
    if (written) return {};
    const auto& e = written.error();
    Error cause(e.code.message());
    switch (e.step) {
        case file::WriteStep::Open:
            return fail(cause.context(
                fmt::format("Refusing to write {}: CREATE_NEW never overwrites an existing file", untrusted_path(temp))));
        case file::WriteStep::Replace:
            return fail(cause.context(fmt::format("Failed to rename {} over {}", untrusted_path(temp), untrusted_path(path))));
        case file::WriteStep::Write:
        case file::WriteStep::Sync: break;
    }
    return fail(cause.context(fmt::format("Failed to write {}", untrusted_path(temp))));
}

Result<std::optional<std::string>> open_trusted_state_file(const std::filesystem::path& path) {
    using Text = std::optional<std::string>;
    // What stands at the path itself, a link included (the C++ library's own file status
    // follows links on Windows).
    const auto attributes_at = platform::get_file_attributes(to_wide_nul(path).c_str());
    if (!attributes_at && attributes_at.error().code == platform::kErrorFileNotFound) return Text();
    NOLT_TRY_VOID(reject_reparse_point(path));
    // The open would only refuse it, with a reason that names neither the path nor a folder.
    if (attributes_at && (*attributes_at & platform::kFileAttributeDirectory))
        return fail(Error(fmt::format("{} is a folder, not a file", untrusted_path(path))));
    auto file = platform::ReadOnlyFile::open(path, platform::kFileFlagOpenReparsePoint);
    if (!file) {
        if (file.error().code == platform::kErrorFileNotFound) return Text();
        return fail(Error(file.error().text()).context(fmt::format("Failed to open {}", untrusted_path(path))));
    }
    // The checks and the read go to the file this handle holds, whatever the path names now.
    auto attributes = file->attributes();
    if (!attributes) return fail(Error(attributes.error().text()).context("GetFileInformationByHandle failed"));
    if (*attributes & platform::kFileAttributeReparsePoint) return fail(Error("file is a reparse point/junction"));
    NOLT_TRY(TrustedSet trusted, trusted_principals());
    NOLT_TRY(bool owner_ok, handle_owner_sid(file->fd(), trusted));
    if (!owner_ok) return fail(Error("file owner is neither SYSTEM nor Administrators"));
    // Bounded whatever the file claims, and only a regular file on a disk is read.
    auto read = file::read_opened(*file, kRouteRecordMaxBytes);
    if (!read)
        return fail(Error(file::read_error_text(read.error(), kRouteRecordMaxBytes, "a route record"))
                        .context(fmt::format("Failed to read {}", untrusted_path(path))));
    std::string text = std::move(read).value();
    if (!utf8::is_valid(text))
        return fail(Error(file::not_utf8_error().message()).context(fmt::format("Failed to read {}", untrusted_path(path))));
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
                  why, untrusted_path(*kept));
        return {};
    }
    return fail(make_error("{}; it could not be moved aside ({}), and a route record nobody restored from is never "
                           "written over: check by hand the routes it may list, then move {} out of the way",
                           why, file::error_text(kept.error()), untrusted_path(path)));
}

}  // namespace

Result<std::optional<AppliedState>> read_route_state_or_keep_aside(const std::filesystem::path& path,
                                                                   std::string_view found, const KeepAside& keep) {
    using State = std::optional<AppliedState>;
    auto text = open_trusted_state_file(path);
    if (!text) {
        // Never read or acted on: only moved.
        NOLT_TRY_VOID(keep_unused_record(
            path, fmt::format("refusing to restore from untrusted route state {}: {}", untrusted_path(path),
                              text.error().one_line()),
            keep));
        return State();
    }
    if (!*text) return State();
    if (!found.empty()) NOLT_WARN("{}", found);
    auto state = route_state_from_json(**text);
    if (!state) {
        NOLT_TRY_VOID(keep_unused_record(
            path, fmt::format("could not parse route state file ({})", untrusted(state.error().one_line())), keep));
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
        NOLT_WARN("removed leftover state temp file {}", untrusted_path(temp));
    else if (code != platform::kErrorFileNotFound)
        NOLT_WARN("could not remove leftover state temp file {}: {}", untrusted_path(temp), code_error(code).message());

    NOLT_TRY(std::optional<AppliedState> state,
             read_route_state_or_keep_aside(
                 path, fmt::format("found leftover route state at {}; restoring system routing", untrusted_path(path)), keep));
    if (!state) return {};
    const AppliedState remaining = rollback_applied_state(*state, ops);
    restore_from_state(path, remaining);
    return {};
}

void restore_from_state(const std::filesystem::path& path, const AppliedState& remaining) {
    keep_remainder(path, remaining, fmt::format("route restore incomplete; keeping {} for the next start", untrusted_path(path)));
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
