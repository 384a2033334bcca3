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
using detail::grow;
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

Result<std::string, std::error_code> read_all(const std::filesystem::path& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return fail(last_error());
    struct stat st {};
    std::size_t hint = 0;
    if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size);
    // One byte beyond the announced size, so that the read which meets the end needs no growth.
    std::string buf(hint + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == buf.size()) grow(buf, used);
        const ssize_t n = ::read(f.fd, buf.data() + used, buf.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto err = last_error();
            wipe(buf);
            return fail(err);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // Shrinking the length keeps the same buffer; the tail beyond it holds only zeros.
    buf.resize(used);
    return buf;
}

Result<std::string, std::error_code> read_no_follow(const std::filesystem::path& path, std::size_t max_bytes) {
    Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd < 0) return fail(last_error());
    std::string text(max_bytes, '\0');
    std::size_t used = 0;
    while (used < max_bytes) {
        const ssize_t n = ::read(f.fd, text.data() + used, max_bytes - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    return text;
}

Result<void, WriteError> replace(const std::filesystem::path& path, std::string_view content,
                                 const ReplaceOptions& options) {
    const bool owner_only = detail::is_owner_only(options.mode);

    mode_t mode = options.mode;
    bool exact_mode = owner_only;
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        // A link to nowhere has no file to protect; it is replaced like any link.
        if (options.require_writable && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno != ENOENT)
            return failed(WriteStep::Open, last_error());
        if (S_ISREG(existing.st_mode)) {
            mode = existing.st_mode & 07777;
            if (owner_only) mode &= ~mode_t{077};
            exact_mode = true;
        }
    }

    const std::filesystem::path parent = path.parent_path();
    std::optional<gid_t> folder_group;
    if (options.inherit_folder_security) {
        struct stat folder {};
        if (::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0) return failed(WriteStep::Open, last_error());
        mode = folder.st_mode & 0666;
        exact_mode = true;
        folder_group = folder.st_gid;
    }
    std::random_device random;
    std::filesystem::path temp;
    Fd f;
    if (options.temp_path) {
        temp = *options.temp_path;
        f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (f.fd < 0) return failed(WriteStep::Open, last_error());
    }
    for (int attempt = 0; f.fd < 0; ++attempt) {
        const std::uint64_t tag = detail::random_tag(random);
        temp = parent / detail::temp_name(path.filename().string(), tag);
        f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (f.fd < 0 && (errno != EEXIST || attempt == 8)) return failed(WriteStep::Open, last_error());
    }
    // Held until the rename, through a descriptor of its own since the file is closed
    // before it: a start-up sweep of leftovers from killed writes leaves a file that has
    // a writer. (A lock taken right after the create leaves only that instant open.)
    Fd held{::dup(f.fd)};
    if (held.fd >= 0) (void)::flock(held.fd, LOCK_EX);
    auto abandon = [&](WriteStep step, std::error_code code) {
        if (f.fd >= 0) f.close_now();
        ::unlink(temp.c_str());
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
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(WriteStep::Replace, last_error());
    held.close_now();

    // The rename itself must reach the disk, or a crash could bring the old file back.
    // A folder that cannot be opened for reading (write and search rights only) cannot
    // be synced by us; the file itself already is.
    Fd dir{::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0 && ::fsync(dir.fd) != 0 && errno != EINVAL) return failed(WriteStep::Sync, last_error());
    return {};
}

Result<void, std::error_code> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(last_error());
    // A file system without the flag: a second name made only where none is, then the
    // first one dropped.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(last_error());
    if (::unlink(from.c_str()) != 0) {
        const auto err = last_error();
        ::unlink(to.c_str());
        return fail(err);
    }
    return {};
}

bool is_already_exists(std::error_code code) { return code == std::errc::file_exists; }

std::vector<std::filesystem::path> remove_stale_temps(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> removed;
    const std::string name = path.filename().string();
    if (name.empty()) return removed;
    const std::filesystem::path parent = path.parent_path();
    DIR* dir = ::opendir(parent.empty() ? "." : parent.c_str());
    if (!dir) return removed;
    const int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entry_name = entry->d_name;
        if (!is_temp_name_of(entry_name, name)) continue;
        // Opened without following a link and without blocking on a FIFO; the checks go
        // to what was opened, and the name is removed only while it still names that.
        Fd f{::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (f.fd < 0) continue;
        struct stat held {};
        if (::fstat(f.fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) continue;
        if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a write in progress
        struct stat named {};
        if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
            named.st_ino != held.st_ino)
            continue;
        if (::unlinkat(dir_fd, entry->d_name, 0) == 0) removed.push_back(parent / std::string(entry_name));
    }
    ::closedir(dir);
    return removed;
}

}  // namespace nolt::file
