#pragma once
// Whole-file reads and atomic replacement of the programs' files.
//
// Reads wipe every intermediate buffer, so the same call serves key files. A
// replacement never shows a reader a half-written file: the text goes to a fresh
// temporary file beside the target (a unique name, created exclusively, never through a
// link), is synced, renamed over the target, and the folder is synced; on any failure
// the temporary file is removed and the old file stays whole.
//
// Each operation on a file named by a path has a form that works in a folder held open
// (platform/folder.hpp) instead: the name is one entry of that folder, and a link at the
// name is never followed. The path forms open the file's folder, following links on the way
// as any open of a path does, and do the same work there.
#include "common/result.hpp"
#include "platform/folder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <sys/types.h>

namespace nolt::file {

// The error of a file that holds bytes that are not UTF-8; its message is
// "stream did not contain valid UTF-8". Every other error is the system's own: an errno
// value in std::generic_category() here, a Windows error code in std::system_category()
// on Windows.
std::error_code not_utf8_error();

// An error of this layer as the programs show it: a system error as
// "{the system's message} (os error {code})", the UTF-8 error by its message.
std::string error_text(std::error_code code);

// The whole file. The caller wipes the text when it is secret.
Result<std::string, std::error_code> read_all(const std::filesystem::path& path);
// The same, and the text must be UTF-8 (otherwise `not_utf8_error()`, the text wiped).
Result<std::string, std::error_code> read_utf8(const std::filesystem::path& path);
// At most `max_bytes` of a file that `path` itself names: a link there is not followed
// but fails (ELOOP here; ERROR_STOPPED_ON_SYMLINK on Windows, for a reparse point).
Result<std::string, std::error_code> read_no_follow(const std::filesystem::path& path, std::size_t max_bytes);
inline constexpr std::size_t kWholeFile = static_cast<std::size_t>(-1);
Result<std::string, std::error_code> read_no_follow(const platform::Folder& dir, const std::filesystem::path& name,
                                                    std::size_t max_bytes = kWholeFile);
// The whole file `name`, which must be UTF-8 (otherwise `not_utf8_error()`, the text wiped).
Result<std::string, std::error_code> read_utf8_no_follow(const platform::Folder& dir, const std::filesystem::path& name);

// The step of a replacement that failed.
enum class WriteStep {
    Open,     // creating the temporary file, or an existing file the caller may not write
    Write,    // writing or closing it
    Sync,     // flushing it, or the folder after the rename, to the storage device
    Replace,  // renaming it over the target
};

struct WriteError {
    WriteStep step = WriteStep::Open;
    std::error_code code;
};

struct ReplaceOptions {
    // The mode of a new file; the umask applies unless it is owner-only, which is set
    // exactly. An existing regular file keeps its own mode instead, except that an
    // owner-only `mode` also takes group and other bits away from it, so a secret never
    // becomes readable by others by being written over a looser file.
    mode_t mode = 0644;
    // Refuse (step Open, the system's error) to replace an existing file that the caller
    // could not open for writing, as an in-place write would fail.
    bool require_writable = false;
    // A fixed temporary file (a name in the target's folder) instead of a unique name. It is
    // created exclusively too, so a file or link already there fails the write at step Open:
    // a second writer, or the leftover of a crash, is never taken over or followed.
    std::optional<std::filesystem::path> temp_name = std::nullopt;
    // The new file is protected as its folder protects what is made in it, whatever `mode`
    // says and whatever protection the replaced file had, so everyone the folder admits
    // can read and replace it. On Windows that is the system's default security: the
    // folder's inheritable entries. Here the folder's group and its read and write bits
    // stand for them, set exactly (no umask); without a right to the folder's group, the
    // group gets nothing.
    bool inherit_folder_security = false;
};

Result<void, WriteError> replace(const std::filesystem::path& path, std::string_view content,
                                 const ReplaceOptions& options = {});
Result<void, WriteError> replace(const platform::Folder& dir, const std::filesystem::path& name,
                                 std::string_view content, const ReplaceOptions& options = {});

// Renames `from` to `to` only while nothing is at `to`: a file, folder or link already
// there fails the rename (`is_already_exists`) and stays as it was. The file keeps its
// own protection. Windows: MoveFileExW without MOVEFILE_REPLACE_EXISTING; here renameat2
// with RENAME_NOREPLACE, or a hard link and an unlink where the file system lacks it.
Result<void, std::error_code> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same inside one folder: what stands at `from` moves itself, a link included.
Result<void, std::error_code> rename_no_replace(const platform::Folder& dir, const std::filesystem::path& from,
                                                const std::filesystem::path& to);
// The error of a rename_no_replace that found something at the new name.
bool is_already_exists(std::error_code code);
// The error of a read or an open that found nothing at the name.
bool is_not_found(std::error_code code);

// The name a damaged file is kept under: "STEM.damaged-YYYYMMDDTHHMMSSZ.EXT" beside it,
// the UTC second `unix_secs`, and "-N" after the time stamp for the N-th name (N > 1).
std::filesystem::path damaged_name(const std::filesystem::path& path, std::int64_t unix_secs, unsigned n);
// The same with another word than "damaged" ("STEM.untrusted-…" for an untrusted folder).
std::filesystem::path aside_name(const std::filesystem::path& path, std::string_view word, std::int64_t unix_secs,
                                 unsigned n);
// Moves a file that could not be read out of the way of the next write, so that whatever
// it held stays for a person to look at: renamed in its own folder to the first
// `damaged_name` of `unix_secs` that nothing takes yet, never over anything. The new
// path, or the system's error (the file then stays where it was).
Result<std::filesystem::path, std::error_code> keep_aside(const std::filesystem::path& path, std::int64_t unix_secs);
// The same in a folder held open; the new name.
Result<std::filesystem::path, std::error_code> keep_aside(const platform::Folder& dir, const std::filesystem::path& name,
                                                          std::int64_t unix_secs);

// The unique temporary files that replacements of `path` left behind when they were
// killed before their rename (".NAME.<16 hex digits>.tmp" beside it): removed, and their
// paths returned. Only regular files of the running user with exactly that name are
// removed; links and anything else are left alone, never followed. A replacement holds a
// lock on its temporary file until its rename, so one still in progress, in this process
// or another, keeps its file. Failures to look are not reported: the worst outcome is a
// leftover file that stays.
std::vector<std::filesystem::path> remove_stale_temps(const std::filesystem::path& path);
// The same for the file `name` of a folder held open; the names removed.
std::vector<std::filesystem::path> remove_stale_temps(const platform::Folder& dir, const std::filesystem::path& name);

// Deletes the file `name` when its first bytes, read through the handle that then deletes
// it, are exactly `expected` (a pid file that still names this process). A link or anything
// but a plain file is left alone. Whether it was deleted, or the system's error.
Result<bool, std::error_code> remove_if_holds(const platform::Folder& dir, const std::filesystem::path& name,
                                              std::string_view expected);
// Deletes the file, or the link itself, at `name`; a folder there is left (EISDIR here,
// ERROR_DIRECTORY_NOT_SUPPORTED on Windows). false when nothing was there.
Result<bool, std::error_code> remove_file(const platform::Folder& dir, const std::filesystem::path& name);

}  // namespace nolt::file
