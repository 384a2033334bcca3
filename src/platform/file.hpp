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
#include "platform/library.hpp"

#include <cstddef>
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
// "stream did not contain valid UTF-8". The errors below are this layer's own too (one
// category, messages the programs print as they are). Every other error is the system's
// own: an errno value in std::generic_category() here, a Windows error code in
// std::system_category() on Windows.
std::error_code not_utf8_error();

// The error of a read that met more bytes than its cap: "it is larger than the read allows"
// (read_error_text names the cap).
std::error_code too_large_error();
bool is_too_large(std::error_code code);

// What a read found at a name instead of a regular file on a disk. Such a thing is never
// read: a FIFO or a pipe would wait for a writer, a device may never end. A replacement
// names the folder, or the link to one, that stands where its file would go.
enum class NotAFile {
    Folder,      // a folder (a directory)
    FolderLink,  // a link to a folder: a junction or a folder's symbolic link (replace only)
    Pipe,        // a FIFO; on Windows a named pipe (or a socket: the system tells them apart no further)
    Device,      // a character or block device (/dev/zero; NUL or CON on Windows)
    Socket,      // a Unix socket
    Other,       // anything else that is not a regular file on a disk
};
// Its message names the kind: "it is a folder, not a regular file", "it is a link to a
// folder (a junction), not a regular file", "it is a pipe, not a regular file", ...
std::error_code not_a_file_error(NotAFile kind);
// Any of the not_a_file_error codes.
bool is_not_a_file(std::error_code code);

// An error of this layer as the programs show it: a system error as
// "{the system's message} (os error {code})", this layer's own by their messages.
std::string error_text(std::error_code code);

// Sizes as the caps below are written: "64 bytes", "64 KiB", "1 MiB" (a whole number of
// the largest unit that divides it).
inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;
std::string size_text(std::size_t bytes);
// A failed read's error as the programs show it: a file larger than the cap `max_bytes` as
// "it is larger than the {size_text(max_bytes)} {what} may be" (`what`: "a configuration
// file"), every other one as error_text gives it.
std::string read_error_text(std::error_code code, std::size_t max_bytes, std::string_view what);
// The same, but every other error by its message alone, without the system's error number
// (for the messages that have always read so).
std::string read_error_message(std::error_code code, std::size_t max_bytes, std::string_view what);

// The whole file, when it holds at most `max_bytes`; a larger one fails with
// too_large_error() (the text read so far wiped). Memory stays bounded by the cap whatever
// the file claims (sparse, endless or growing): at most `max_bytes + 1` bytes are read.
// Only a regular file on a disk is read: anything else (a folder, a FIFO or a named pipe, a
// device, a socket) fails at once with not_a_file_error(), never waiting for a writer. The
// open never blocks (O_NONBLOCK here; on Windows the type is checked on the handle, and a
// pipe's server reached through the path may only identify, never impersonate, the caller:
// SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION). Links on the path are followed, the
// last one too. The caller wipes the text when it is secret.
Result<std::string, std::error_code> read_all(const std::filesystem::path& path, std::size_t max_bytes);
// The same, and the text must be UTF-8 (otherwise `not_utf8_error()`, the text wiped).
Result<std::string, std::error_code> read_utf8(const std::filesystem::path& path, std::size_t max_bytes);
// The same for the file that `path` itself names: a link there is not followed but fails
// (ELOOP here; ERROR_STOPPED_ON_SYMLINK on Windows, for a reparse point).
Result<std::string, std::error_code> read_no_follow(const std::filesystem::path& path, std::size_t max_bytes);
// The same for the entry `name` of a folder held open.
Result<std::string, std::error_code> read_no_follow(const platform::Folder& dir, const std::filesystem::path& name,
                                                    std::size_t max_bytes);
// The rest of a file already open (from its current position), by the same rules: only a
// regular file on a disk, at most `max_bytes`.
Result<std::string, std::error_code> read_opened(const platform::ReadOnlyFile& file, std::size_t max_bytes);
// The same, and the text must be UTF-8 (otherwise `not_utf8_error()`, the text wiped).
Result<std::string, std::error_code> read_utf8_no_follow(const platform::Folder& dir, const std::filesystem::path& name,
                                                         std::size_t max_bytes);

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
    // exactly. An existing regular file of the process's own user keeps its permission bits
    // (0777, never set-user-id, set-group-id or sticky) instead, except that an owner-only
    // `mode` also takes group and other bits away from them, so a secret never becomes
    // readable by others by being written over a looser file. A file of any other owner
    // hands nothing on (here its mode, on Windows its access list): the new file is made as
    // if nothing stood there.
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

// A folder, or a link to a folder (a junction, a folder's symbolic link), at the target is
// never replaced: the replacement fails at once, before anything is made, at step Replace
// with not_a_file_error(NotAFile::Folder or FolderLink). A link to a file, or to nothing, is
// replaced itself, never followed.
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
