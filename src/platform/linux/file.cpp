#include "platform/file.hpp"

#include "platform/file_detail.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nolt::file {

namespace {

using detail::failed;
using detail::is_temp_name_of;
using detail::wipe;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes the descriptor on every path out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and reports close's own failure (where a delayed write error shows).
    bool close_now() {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

}  // namespace

std::string error_text(std::error_code code) {
    if (code.category() != std::generic_category() && code.category() != std::system_category()) return code.message();
    return fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
}

namespace {

// What stands at an open descriptor that is not a regular file, for not_a_file_error.
NotAFile kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return NotAFile::Folder;
    if (S_ISFIFO(mode)) return NotAFile::Pipe;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return NotAFile::Device;
    if (S_ISSOCK(mode)) return NotAFile::Socket;
    return NotAFile::Other;
}

// A path with a NUL of its own, which every call would end there, acting on another path:
// refused before any call, as Windows refuses it (EINVAL here).
bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// The whole of the file open at `fd` (opened without blocking), when it is a regular file of
// at most `max_bytes`.
Result<std::string, std::error_code> read_opened(int fd, std::size_t max_bytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(last_error());
    if (!S_ISREG(st.st_mode)) return fail(not_a_file_error(kind_of(st.st_mode)));
    const std::size_t claimed = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    auto read_some = [fd](char* into, std::size_t want) -> Result<std::size_t, std::error_code> {
        for (;;) {
            const ssize_t n = ::read(fd, into, want);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return fail(last_error());
        }
    };
    return detail::read_bounded(claimed, max_bytes, read_some);
}

// Refuses what stands at `name` (seen through `dirfd`, following a last link when `flags`
// do not say AT_SYMLINK_NOFOLLOW) when it is not a regular file, before it is opened: opening
// a device may do something of its own. Only a first look: what is opened is checked again.
Result<void, std::error_code> look_before_open(int dirfd, const char* name, int flags) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, flags) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return fail(not_a_file_error(kind_of(st.st_mode)));
    return {};
}

}  // namespace

Result<std::string, std::error_code> read_all(const std::filesystem::path& path, std::size_t max_bytes) {
    if (holds_nul(path)) return fail(std::error_code(EINVAL, std::system_category()));
    NOLT_TRY_VOID(look_before_open(AT_FDCWD, path.c_str(), 0));
    // Non-blocking: a FIFO swapped in after the look must not hold the open up (it is refused
    // right after); no terminal becomes the process's own.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) return fail(last_error());
    return read_opened(f.fd, max_bytes);
}

namespace {

// The folder of `path`, opened as any open of a path is (links on the way followed), for the
// path forms: the work itself is the folder form's.
Result<int, std::error_code> open_parent(const std::filesystem::path& path) {
    if (holds_nul(path)) return fail(std::error_code(EINVAL, std::system_category()));
    const std::filesystem::path parent = path.parent_path();
    const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(last_error());
    return fd;
}

int dir_of(const platform::Folder& dir) { return static_cast<int>(dir.native()); }

Result<std::string, std::error_code> read_at(int dirfd, const std::filesystem::path& name, std::size_t max_bytes) {
    NOLT_TRY_VOID(look_before_open(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW));
    // Non-blocking: a FIFO at the name must not hold the read up.
    Fd f{::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) return fail(last_error());
    return read_opened(f.fd, max_bytes);
}

// What stands at `name` (`existing`, as lstat saw it) when a file cannot be renamed over
// it: a folder, or a link to a folder (a junction's likeness).
std::optional<NotAFile> folder_at(int dirfd, const char* name, const struct stat& existing) {
    if (S_ISDIR(existing.st_mode)) return NotAFile::Folder;
    struct stat followed {};
    if (S_ISLNK(existing.st_mode) && ::fstatat(dirfd, name, &followed, 0) == 0 && S_ISDIR(followed.st_mode))
        return NotAFile::FolderLink;
    return std::nullopt;
}

Result<void, WriteError> replace_at(int dirfd, const std::filesystem::path& name, std::string_view content,
                                    const ReplaceOptions& options) {
    const bool owner_only = detail::is_owner_only(options.mode);
    const char* target = name.c_str();

    mode_t mode = options.mode;
    bool exact_mode = owner_only;
    struct stat existing {};
    if (::fstatat(dirfd, target, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        // A folder, or a link to one, is never replaced by a file (Windows refuses to rename
        // a file over either): named at once, before anything is made.
        if (const auto standing = folder_at(dirfd, target, existing))
            return failed(WriteStep::Replace, not_a_file_error(*standing));
        // A link to nowhere has no file to protect; it is replaced like any link.
        if (options.require_writable && ::faccessat(dirfd, target, W_OK, AT_EACCESS) != 0 && errno != ENOENT)
            return failed(WriteStep::Open, last_error());
        // Only a regular file of the process's own hands its protection on: a stranger's
        // file in a folder the stranger may write tells this process nothing. The effective
        // user is both the user and the owner of what the process makes.
        const bool own = S_ISREG(existing.st_mode) && detail::is_own_file(existing.st_uid, ::geteuid(), ::geteuid());
        const auto chosen = detail::new_file_mode(options, own ? std::optional<mode_t>(existing.st_mode) : std::nullopt);
        mode = chosen.mode;
        exact_mode = chosen.exact;
    }

    std::optional<gid_t> folder_group;
    if (options.inherit_folder_security) {
        struct stat folder {};
        if (::fstat(dirfd, &folder) != 0) return failed(WriteStep::Open, last_error());
        mode = folder.st_mode & 0666;
        exact_mode = true;
        folder_group = folder.st_gid;
    }
    std::random_device random;
    std::filesystem::path temp;
    Fd f;
    auto create = [&] {
        f.fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    };
    if (options.temp_name) {
        temp = *options.temp_name;
        create();
        if (f.fd < 0) return failed(WriteStep::Open, last_error());
    }
    for (int attempt = 0; f.fd < 0; ++attempt) {
        temp = detail::temp_name(name.string(), detail::random_tag(random));
        create();
        if (f.fd < 0 && (errno != EEXIST || attempt == 8)) return failed(WriteStep::Open, last_error());
    }
    // Held until the rename, through a descriptor of its own since the file is closed
    // before it: a start-up sweep of leftovers from killed writes leaves a file that has
    // a writer. (A lock taken right after the create leaves only that instant open.)
    Fd held{::dup(f.fd)};
    if (held.fd >= 0) (void)::flock(held.fd, LOCK_EX);
    auto abandon = [&](WriteStep step, std::error_code code) {
        if (f.fd >= 0) f.close_now();
        ::unlinkat(dirfd, temp.c_str(), 0);
        return failed(step, code);
    };

    // Group bits meant for the folder's group must not fall to the writer's own.
    if (folder_group && ::fchown(f.fd, static_cast<uid_t>(-1), *folder_group) != 0) mode &= ~mode_t{070};
    if (exact_mode && ::fchmod(f.fd, mode) != 0) return abandon(WriteStep::Open, last_error());
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(f.fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(WriteStep::Write, last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) return abandon(WriteStep::Sync, last_error());
    if (!f.close_now()) return abandon(WriteStep::Write, last_error());
    if (::renameat(dirfd, temp.c_str(), dirfd, target) != 0) return abandon(WriteStep::Replace, last_error());
    held.close_now();

    // The rename itself must reach the disk, or a crash could bring the old file back.
    // A folder that cannot be read (write and search rights only) cannot be synced: its
    // descriptor was opened some other way, and the file itself already is on the disk.
    if (::fsync(dirfd) != 0 && errno != EINVAL && errno != EBADF) return failed(WriteStep::Sync, last_error());
    return {};
}

Result<void, std::error_code> rename_at(int dirfd, const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(last_error());
    // A file system without the flag: a second name made only where none is, then the
    // first one dropped.
    if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0) return fail(last_error());
    if (::unlinkat(dirfd, from.c_str(), 0) != 0) {
        const auto err = last_error();
        ::unlinkat(dirfd, to.c_str(), 0);
        return fail(err);
    }
    return {};
}

// Unlinks `name` only while it still names what `held` is open on: a name swapped meanwhile
// is somebody else's, and stays.
bool unlink_if_same(int dirfd, const std::filesystem::path& name, int held) {
    struct stat opened {}, named {};
    return ::fstat(held, &opened) == 0 && ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino && ::unlinkat(dirfd, name.c_str(), 0) == 0;
}

std::vector<std::filesystem::path> remove_stale_temps_at(int dirfd, const std::filesystem::path& name) {
    std::vector<std::filesystem::path> removed;
    const std::string target = name.string();
    if (target.empty()) return removed;
    // A listing of its own: readdir moves the position of the descriptor it reads.
    const int list_fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return removed;
    DIR* dir = ::fdopendir(list_fd);
    if (!dir) {
        ::close(list_fd);
        return removed;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name = entry->d_name;
        if (!is_temp_name_of(entry_name, target)) continue;
        // Opened without following a link and without blocking on a FIFO; the checks go
        // to what was opened, and the name is removed only while it still names that.
        Fd f{::openat(dirfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (f.fd < 0) continue;
        struct stat held {};
        if (::fstat(f.fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) continue;
        if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a write in progress
        if (unlink_if_same(dirfd, entry->d_name, f.fd)) removed.emplace_back(std::string(entry_name));
    }
    ::closedir(dir);
    return removed;
}

}  // namespace

Result<std::string, std::error_code> read_no_follow(const std::filesystem::path& path, std::size_t max_bytes) {
    NOLT_TRY(int parent, open_parent(path));
    Fd held{parent};
    return read_at(parent, path.filename(), max_bytes);
}

Result<std::string, std::error_code> read_no_follow(const platform::Folder& dir, const std::filesystem::path& name,
                                                    std::size_t max_bytes) {
    return read_at(dir_of(dir), name, max_bytes);
}

Result<std::string, std::error_code> read_opened(const platform::ReadOnlyFile& file, std::size_t max_bytes) {
    if (!file.is_open()) return fail(std::error_code(EBADF, std::generic_category()));
    return read_opened(file.fd(), max_bytes);
}

Result<void, WriteError> replace(const std::filesystem::path& path, std::string_view content,
                                 const ReplaceOptions& options) {
    auto parent = open_parent(path);
    if (!parent) return failed(WriteStep::Open, parent.error());
    Fd held{*parent};
    return replace_at(*parent, path.filename(), content, options);
}

Result<void, WriteError> replace(const platform::Folder& dir, const std::filesystem::path& name,
                                 std::string_view content, const ReplaceOptions& options) {
    return replace_at(dir_of(dir), name, content, options);
}

Result<void, std::error_code> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (from.parent_path() != to.parent_path()) return fail(std::error_code(EXDEV, std::generic_category()));
    NOLT_TRY(int parent, open_parent(from));
    Fd held{parent};
    return rename_at(parent, from.filename(), to.filename());
}

Result<void, std::error_code> rename_no_replace(const platform::Folder& dir, const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
    return rename_at(dir_of(dir), from, to);
}

bool is_already_exists(std::error_code code) { return code == std::errc::file_exists; }

bool is_not_found(std::error_code code) { return code == std::errc::no_such_file_or_directory; }

std::vector<std::filesystem::path> remove_stale_temps(const std::filesystem::path& path) {
    auto parent = open_parent(path);
    if (!parent) return {};
    Fd held{*parent};
    auto removed = remove_stale_temps_at(*parent, path.filename());
    for (auto& name : removed) name = path.parent_path() / name;
    return removed;
}

std::vector<std::filesystem::path> remove_stale_temps(const platform::Folder& dir, const std::filesystem::path& name) {
    return remove_stale_temps_at(dir_of(dir), name);
}

Result<bool, std::error_code> remove_if_holds(const platform::Folder& dir, const std::filesystem::path& name,
                                              std::string_view expected) {
    const int dirfd = dir_of(dir);
    Fd f{::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return false;
        return fail(last_error());
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(last_error());
    if (!S_ISREG(st.st_mode)) return false;
    // One byte more than the text: a longer file is not the same text.
    std::string text(expected.size() + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(f.fd, text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (std::string_view(text.data(), used) != expected) return false;
    return unlink_if_same(dirfd, name, f.fd);
}

Result<bool, std::error_code> remove_file(const platform::Folder& dir, const std::filesystem::path& name) {
    const int dirfd = dir_of(dir);
    // unlinkat never follows a link: a link goes itself. Only an entry of this folder can go,
    // whatever was swapped in at the name meanwhile, and never a folder (no AT_REMOVEDIR:
    // EISDIR).
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        return fail(last_error());
    }
    return true;
}

}  // namespace nolt::file
