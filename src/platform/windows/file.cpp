#include "platform/file.hpp"

#include "platform/file_detail.hpp"
#include "platform/platform.hpp"
#include "platform/windows/nt_file.hpp"
#include "platform/windows/replace_security.hpp"
#include "platform/windows/system_descriptor.hpp"
#include "platform/windows/win32.hpp"

#include <aclapi.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>
#include <thread>

namespace nolt::file {

namespace {

using detail::failed;
using detail::is_temp_name_of;
using detail::wipe;
using platform::win32::Handle;
using platform::win32::last_error;
using platform::win32::LocalPtr;

// Every byte of a file: the range a replacement locks on its temporary file, and the
// one a sweep tries to lock before it removes one.
bool lock_whole(HANDLE h, DWORD flags) {
    OVERLAPPED at{};
    return ::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at) != 0;
}

// The DACL of an existing file, for its replacement to keep: its ACEs and whether it is
// protected from inheritance.
struct KeptDacl {
    LocalPtr<PSECURITY_DESCRIPTOR> sd;
    PACL dacl = nullptr;
    bool is_protected = false;
};

std::optional<KeptDacl> dacl_of(HANDLE file) {
    KeptDacl kept;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &kept.dacl, nullptr,
                          &kept.sd.p) != ERROR_SUCCESS)
        return std::nullopt;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (::GetSecurityDescriptorControl(kept.sd.p, &control, &revision)) kept.is_protected = control & SE_DACL_PROTECTED;
    return kept;
}

bool write_all(HANDLE h, std::string_view content) {
    while (!content.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, content.data(), chunk, &written, nullptr)) return false;
        content.remove_prefix(written);
    }
    return true;
}

}  // namespace

std::string error_text(std::error_code code) {
    if (code.category() != std::system_category()) return code.message();
    // The system's words, as every system error of the layer reads (SystemError::text).
    return platform::SystemError{static_cast<std::uint32_t>(code.value())}.text();
}

namespace {

// Every open of a path a user may control: a named pipe's server reached through it (a mount
// point and an object-manager link lead anywhere) may learn who opened it, never act as them.
constexpr DWORD kIdentifyOnly = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// The whole of the file open at `f`, when it is a regular file on a disk of at most
// `max_bytes`. The type is checked on the handle before anything is read: a pipe or a
// device is never read, so no read waits for a writer.
Result<std::string, std::error_code> read_opened(HANDLE f, std::size_t max_bytes) {
    switch (::GetFileType(f)) {
        case FILE_TYPE_DISK: break;
        case FILE_TYPE_PIPE: return fail(not_a_file_error(NotAFile::Pipe));
        case FILE_TYPE_CHAR: return fail(not_a_file_error(NotAFile::Device));
        default: return fail(not_a_file_error(NotAFile::Other));
    }
    DWORD attributes = 0;
    if (const DWORD error = platform::win32::attributes_of(f, attributes))
        return fail(std::error_code(static_cast<int>(error), std::system_category()));
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(not_a_file_error(NotAFile::Folder));
    LARGE_INTEGER size{};
    std::size_t claimed = 0;
    if (::GetFileSizeEx(f, &size) && size.QuadPart > 0)
        claimed = static_cast<std::uint64_t>(size.QuadPart) > std::numeric_limits<std::size_t>::max()
                      ? std::numeric_limits<std::size_t>::max()
                      : static_cast<std::size_t>(size.QuadPart);
    auto read_some = [f](char* into, std::size_t want) -> Result<std::size_t, std::error_code> {
        DWORD n = 0;
        if (!::ReadFile(f, into, static_cast<DWORD>(std::min<std::size_t>(want, 1u << 30)), &n, nullptr))
            return fail(last_error());
        return std::size_t{n};
    };
    return detail::read_bounded(claimed, max_bytes, read_some);
}

}  // namespace

Result<std::string, std::error_code> read_all(const std::filesystem::path& path, std::size_t max_bytes) {
    if (platform::win32::holds_nul(path.native()))
        return fail(std::error_code(ERROR_INVALID_NAME, std::system_category()));
    // Others may go on writing, renaming or deleting it meanwhile, as on Linux.
    Handle f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | kIdentifyOnly, nullptr));
    if (!f) {
        const auto err = last_error();
        // A folder is not opened without backup semantics (which an elevated caller must not
        // use to read past the access lists); it is named as what it is instead.
        if (err.value() == ERROR_ACCESS_DENIED) {
            const DWORD attributes = ::GetFileAttributesW(path.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                return fail(not_a_file_error(NotAFile::Folder));
        }
        return fail(err);
    }
    return read_opened(f.get(), max_bytes);
}

bool detail::is_current_owner(PSID owner) {
    if (owner == nullptr || !::IsValidSid(owner)) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(owner);
    const std::vector<std::uint8_t> sid(bytes, bytes + ::GetLengthSid(owner));
    // One that cannot be read is empty, and so matches no owner.
    return is_own_file(sid, platform::win32::current_user_sid(), platform::win32::current_default_owner_sid());
}

bool detail::owned_by_current_user(HANDLE file) {
    PSID owner = nullptr;
    LocalPtr<PSECURITY_DESCRIPTOR> sd;
    return ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                             &sd.p) == ERROR_SUCCESS &&
           is_current_owner(owner);
}

DWORD detail::temp_file_security(const ReplaceOptions& options, bool target_is_regular_file, bool target_is_own,
                                 TempFileSecurity& out) {
    out.use_exact = false;
    out.keep_target_dacl = false;
    // Left to the system: the folder's inheritable entries, which neither the mode nor the
    // file replaced may narrow.
    if (options.inherit_folder_security) return 0;
    if (is_owner_only(options.mode)) {
        out.use_exact = true;
        return out.exact.build_owner_only(platform::win32::Inheritance::None);
    }
    // A stranger's file (one a stranger who may write the folder put there) hands nothing on.
    out.keep_target_dacl = target_is_regular_file && target_is_own;
    return 0;
}

namespace {

using platform::win32::EntryOpen;
using platform::win32::open_entry;

std::error_code code_of(DWORD error) { return {static_cast<int>(error), std::system_category()}; }
HANDLE dir_of(const platform::Folder& dir) { return reinterpret_cast<HANDLE>(dir.native()); }

// The folder of `path`, opened as any open of a path is (links on the way followed), for the
// path forms: the work itself is the folder form's.
Result<Handle, std::error_code> open_parent(const std::filesystem::path& path) {
    if (platform::win32::holds_nul(path.native())) return fail(code_of(ERROR_INVALID_NAME));
    const std::filesystem::path parent = path.parent_path();
    Handle folder(::CreateFileW(parent.empty() ? L"." : parent.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | kIdentifyOnly, nullptr));
    if (!folder) return fail(last_error());
    return folder;
}

// The entry `name` opened as itself, a link included; `how.options` adds to that.
DWORD open_itself(HANDLE dir, const std::filesystem::path& name, EntryOpen how, Handle& out) {
    how.options |= platform::win32::kFileOpenReparsePoint;
    return open_entry(dir, name, how, out);
}

bool is_link(HANDLE file) {
    DWORD attributes = 0;
    return platform::win32::attributes_of(file, attributes) == 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

Result<std::string, std::error_code> read_at(HANDLE dir, const std::filesystem::path& name, std::size_t max_bytes) {
    // Not FILE_NON_DIRECTORY_FILE: a folder at the name opens, so that it is named as what it
    // is (read_opened refuses it) rather than as a denied access.
    EntryOpen how;
    how.access = GENERIC_READ;
    Handle f;
    if (const DWORD error = open_itself(dir, name, how, f)) return fail(code_of(error));
    if (is_link(f.get())) return fail(code_of(platform::kErrorStoppedOnSymlink));
    return read_opened(f.get(), max_bytes);
}

// A file cannot be renamed over while anyone has it open, however they share it: a reader
// of the old content, an indexer or a virus scanner holds it for a moment. Such a moment
// is waited out (within about half a second); a refusal that lasts is reported as it is.
DWORD move_over(HANDLE file, HANDLE dir, const std::filesystem::path& name) {
    auto delay = std::chrono::milliseconds(1);
    for (int attempt = 0;; ++attempt) {
        const DWORD error = platform::win32::rename_into(file, dir, name, true);
        if (error == 0) return 0;
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 12) return error;
        std::this_thread::sleep_for(delay);
        delay = std::min(delay * 2, std::chrono::milliseconds(64));
    }
}

Result<void, WriteError> replace_at(HANDLE dir, const std::filesystem::path& name, std::string_view content,
                                    const ReplaceOptions& options) {
    // What is at the target now: a link (a reparse point) has no file of its own to
    // protect and is replaced like any link; a regular file of the process's own user may
    // hand its DACL on, a stranger's nothing.
    std::optional<KeptDacl> kept;
    detail::TempFileSecurity protection;
    {
        EntryOpen look;
        look.access = FILE_READ_ATTRIBUTES | READ_CONTROL;
        Handle target;
        DWORD attributes = 0;
        const bool exists = open_itself(dir, name, look, target) == 0 &&
                            platform::win32::attributes_of(target.get(), attributes) == 0;
        // A file is never renamed over a folder, nor over a junction or a folder's link:
        // the system refuses that (ERROR_ACCESS_DENIED, again at every retry), so it is
        // named at once, before anything is made.
        if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return failed(WriteStep::Replace,
                          not_a_file_error((attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? NotAFile::FolderLink
                                                                                       : NotAFile::Folder));
        const bool regular = exists && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        const bool own = regular && detail::owned_by_current_user(target.get());
        if (exists && options.require_writable) {
            EntryOpen probe;
            probe.access = GENERIC_WRITE;
            probe.options = FILE_NON_DIRECTORY_FILE;
            Handle writable;
            const DWORD error = open_entry(dir, name, probe, writable);
            if (error != 0 && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
                return failed(WriteStep::Open, code_of(error));
        }
        if (const DWORD error = detail::temp_file_security(options, regular, own, protection))
            return failed(WriteStep::Open, code_of(error));
        if (protection.keep_target_dacl) kept = dacl_of(target.get());
        // Closed before the rename: a file that is open cannot be renamed over.
    }

    // Others may read it, and the rename needs FILE_SHARE_DELETE of every handle open on
    // it (this one stays open until then, to hold the lock). A link or anything else
    // already at the name fails the exclusive create, and a link is never followed.
    EntryOpen make;
    make.access = GENERIC_WRITE | WRITE_DAC | READ_CONTROL | DELETE;
    make.share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    make.disposition = platform::win32::kFileCreate;
    make.options = FILE_NON_DIRECTORY_FILE;
    make.security = protection.use_exact ? protection.exact.get() : nullptr;
    std::filesystem::path temp;
    Handle f;
    if (options.temp_name) {
        temp = *options.temp_name;
        if (const DWORD error = open_itself(dir, temp, make, f)) return failed(WriteStep::Open, code_of(error));
    }
    std::random_device random;
    const std::string target_name = platform::path_to_utf8(name);
    for (int attempt = 0; !f; ++attempt) {
        temp = platform::path_from_utf8(detail::temp_name(target_name, detail::random_tag(random)));
        const DWORD error = open_itself(dir, temp, make, f);
        if (error != 0 && ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 8))
            return failed(WriteStep::Open, code_of(error));
    }
    // Held until the rename: a start-up sweep of leftovers from killed writes leaves a
    // file that has a writer.
    (void)lock_whole(f.get(), LOCKFILE_EXCLUSIVE_LOCK);
    // Deleted through its own handle: whatever its name names by then stays.
    auto abandon = [&](WriteStep step, std::error_code code) {
        (void)platform::win32::delete_on_close(f.get());
        f.reset();
        return failed(step, code);
    };

    if (kept) {
        // Its error comes back as the result, not through GetLastError.
        const DWORD set = ::SetSecurityInfo(
            f.get(), SE_FILE_OBJECT,
            DACL_SECURITY_INFORMATION |
                (kept->is_protected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION),
            nullptr, nullptr, kept->dacl, nullptr);
        if (set != ERROR_SUCCESS) return abandon(WriteStep::Open, code_of(set));
    }
    if (!write_all(f.get(), content)) return abandon(WriteStep::Write, last_error());
    if (!::FlushFileBuffers(f.get())) return abandon(WriteStep::Sync, last_error());
    if (const DWORD error = move_over(f.get(), dir, name)) return abandon(WriteStep::Replace, code_of(error));
    if (!f.reset()) return failed(WriteStep::Write, last_error());
    return {};
}

Result<void, std::error_code> rename_at(HANDLE dir, const std::filesystem::path& from, const std::filesystem::path& to) {
    EntryOpen how;
    how.access = DELETE | FILE_READ_ATTRIBUTES;
    Handle moving;
    if (const DWORD error = open_itself(dir, from, how, moving)) return fail(code_of(error));
    if (const DWORD error = platform::win32::rename_into(moving.get(), dir, to, false)) return fail(code_of(error));
    return {};
}

std::vector<std::filesystem::path> remove_stale_temps_at(HANDLE dir, const std::filesystem::path& name) {
    std::vector<std::filesystem::path> removed;
    const std::string target = platform::path_to_utf8(name);
    if (target.empty()) return removed;
    std::vector<platform::win32::ListedEntry> entries;
    if (platform::win32::list_entries(dir, entries) != 0) return removed;
    for (const auto& entry : entries) {
        const auto entry_name = platform::utf16_to_utf8(platform::win32::u16(entry.name));
        if (!entry_name || !is_temp_name_of(*entry_name, target)) continue;
        if (entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        // Opened without following a link; the checks go to what was opened, and what is
        // deleted is that file through this handle, whatever the name names by then.
        EntryOpen how;
        how.access = GENERIC_READ | DELETE | READ_CONTROL;
        how.options = FILE_NON_DIRECTORY_FILE;
        Handle f;
        if (open_itself(dir, entry.name, how, f) != 0 || is_link(f.get())) continue;
        // An elevated run's own leftovers are owned by Administrators.
        if (!detail::owned_by_current_user(f.get())) continue;
        if (!lock_whole(f.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) continue;  // a write in progress
        if (platform::win32::delete_on_close(f.get()) == 0) removed.emplace_back(entry.name);
    }
    return removed;
}

}  // namespace

Result<std::string, std::error_code> read_no_follow(const std::filesystem::path& path, std::size_t max_bytes) {
    NOLT_TRY(Handle parent, open_parent(path));
    return read_at(parent.get(), path.filename(), max_bytes);
}

Result<std::string, std::error_code> read_no_follow(const platform::Folder& dir, const std::filesystem::path& name,
                                                    std::size_t max_bytes) {
    return read_at(dir_of(dir), name, max_bytes);
}

Result<std::string, std::error_code> read_opened(const platform::ReadOnlyFile& file, std::size_t max_bytes) {
    if (!file.is_open()) return fail(code_of(ERROR_INVALID_HANDLE));
    return read_opened(platform::win32::handle_of_crt_fd(file.fd()), max_bytes);
}

Result<void, WriteError> replace(const std::filesystem::path& path, std::string_view content,
                                 const ReplaceOptions& options) {
    auto parent = open_parent(path);
    if (!parent) return failed(WriteStep::Open, parent.error());
    return replace_at(parent->get(), path.filename(), content, options);
}

Result<void, WriteError> replace(const platform::Folder& dir, const std::filesystem::path& name,
                                 std::string_view content, const ReplaceOptions& options) {
    return replace_at(dir_of(dir), name, content, options);
}

Result<void, std::error_code> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (from.parent_path() != to.parent_path()) return fail(code_of(ERROR_NOT_SAME_DEVICE));
    NOLT_TRY(Handle parent, open_parent(from));
    return rename_at(parent.get(), from.filename(), to.filename());
}

Result<void, std::error_code> rename_no_replace(const platform::Folder& dir, const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
    return rename_at(dir_of(dir), from, to);
}

bool is_already_exists(std::error_code code) {
    return code.category() == std::system_category() &&
           (code.value() == ERROR_ALREADY_EXISTS || code.value() == ERROR_FILE_EXISTS);
}

bool is_not_found(std::error_code code) {
    return code.category() == std::system_category() &&
           (code.value() == ERROR_FILE_NOT_FOUND || code.value() == ERROR_PATH_NOT_FOUND);
}

std::vector<std::filesystem::path> remove_stale_temps(const std::filesystem::path& path) {
    auto parent = open_parent(path);
    if (!parent) return {};
    auto removed = remove_stale_temps_at(parent->get(), path.filename());
    for (auto& name : removed) name = path.parent_path() / name;
    return removed;
}

std::vector<std::filesystem::path> remove_stale_temps(const platform::Folder& dir, const std::filesystem::path& name) {
    return remove_stale_temps_at(dir_of(dir), name);
}

Result<bool, std::error_code> remove_if_holds(const platform::Folder& dir, const std::filesystem::path& name,
                                              std::string_view expected) {
    EntryOpen how;
    how.access = GENERIC_READ | DELETE;
    how.options = FILE_NON_DIRECTORY_FILE;
    Handle f;
    if (const DWORD error = open_itself(dir_of(dir), name, how, f)) {
        if (error == ERROR_FILE_NOT_FOUND) return false;
        return fail(code_of(error));
    }
    if (is_link(f.get())) return false;
    // One byte more than the text: a longer file is not the same text.
    std::string text(expected.size() + 1, '\0');
    DWORD n = 0;
    if (!::ReadFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &n, nullptr)) return fail(last_error());
    if (std::string_view(text.data(), n) != expected) return false;
    if (const DWORD error = platform::win32::delete_on_close(f.get())) return fail(code_of(error));
    return true;
}

Result<bool, std::error_code> remove_file(const platform::Folder& dir, const std::filesystem::path& name) {
    EntryOpen how;
    how.access = DELETE | FILE_READ_ATTRIBUTES;
    Handle f;
    if (const DWORD error = open_itself(dir_of(dir), name, how, f)) {
        if (error == ERROR_FILE_NOT_FOUND) return false;
        return fail(code_of(error));
    }
    DWORD attributes = 0;
    if (const DWORD error = platform::win32::attributes_of(f.get(), attributes)) return fail(code_of(error));
    // A junction is a folder that is a link: it goes itself, as any link does.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return fail(code_of(platform::kErrorDirectoryNotSupported));
    if (const DWORD error = platform::win32::delete_on_close(f.get())) return fail(code_of(error));
    return true;
}

}  // namespace nolt::file
