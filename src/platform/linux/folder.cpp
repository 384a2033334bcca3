#include "platform/folder.hpp"

#include "platform/linux/folder_guard.hpp"
#include "platform/state_file.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nolt::platform {

namespace {

SystemError errno_error(int err) { return SystemError{win32_from_errno(err)}; }

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISLNK(mode)) return EntryKind::Link;
    if (S_ISDIR(mode)) return EntryKind::Folder;
    if (S_ISREG(mode)) return EntryKind::File;
    return EntryKind::Other;
}

// The error of an open of `name` in `dirfd` as a folder that failed with `err`: what stands
// there decides it, as Windows tells a link and a file from a missing name.
SystemError folder_open_error(int dirfd, const char* name, int err) {
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return SystemError{kErrorStoppedOnSymlink};
        if (!S_ISDIR(st.st_mode)) return SystemError{kErrorDirectory};
        // A folder by now: what the open met was swapped away meanwhile, as if nothing had
        // been there (Windows opens and tells in one step, and meets one or the other).
        return SystemError{kErrorFileNotFound};
    }
    return errno_error(err);
}

int open_folder_at(int dirfd, const char* name, bool follow) {
    return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The device and the inode; an identity of nothing (known() false) if fstat fails.
FolderId identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return FolderId{.volume = static_cast<std::uint64_t>(st.st_dev), .file_high = 0,
                    .file_low = static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

void Folder::close() {
    if (native_ >= 0) ::close(static_cast<int>(std::exchange(native_, -1)));
    if (parent_ >= 0) ::close(static_cast<int>(std::exchange(parent_, -1)));
}

Result<FolderReach, FolderOpenError> Folder::reach(const std::filesystem::path& path, Links links) {
    const bool follow = links == Links::Follow;
    // Every call below would end the path at a NUL of its own, and walk to another folder.
    if (path.native().find('\0') != std::string::npos)
        return fail(FolderOpenError{SystemError{kErrorInvalidName}, path, {}});
    // The current folder's own path is the system's, already free of links: a relative path
    // is walked from the root like any other, so every element of it is looked at.
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return fail(FolderOpenError{errno_error(ec.value()), path, {}});
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(FolderOpenError{errno_error(errno), "/", {}});
    Folder held(fd, -1, {}, "/", identity_of(fd), {});
    std::vector<std::filesystem::path> elements;
    for (const auto& element : full.relative_path())
        if (!element.empty() && element != ".") elements.push_back(element);
    std::filesystem::path so_far = "/";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const char* name = elements[i].c_str();
        const int next = open_folder_at(static_cast<int>(held.native_), name, follow);
        if (next < 0) {
            const int err = errno;
            if (err == ENOENT) {
                held.path_ = so_far;
                return FolderReach{std::move(held), {elements.begin() + static_cast<std::ptrdiff_t>(i), elements.end()},
                                   path};
            }
            return fail(
                FolderOpenError{folder_open_error(static_cast<int>(held.native_), name, err), so_far / elements[i], {}});
        }
        so_far /= elements[i];
        ::close(static_cast<int>(held.native_));
        held.native_ = next;
        held.lineage_.push_back(held.identity_);
        held.identity_ = identity_of(next);
    }
    held.path_ = path;
    return FolderReach{std::move(held), {}, path};
}

Result<Folder, FolderOpenError> Folder::make_rest(FolderReach reach, Links links) {
    const bool follow = links == Links::Follow;
    Folder held = std::move(reach.deepest);
    std::filesystem::path so_far = held.path_;
    for (const auto& element : reach.missing) {
        so_far /= element;
        const char* name = element.c_str();
        // Made as any folder is, with the umask; whoever made it first, it is opened below.
        if (::mkdirat(static_cast<int>(held.native_), name, 0777) != 0 && errno != EEXIST)
            return fail(FolderOpenError{errno_error(errno), so_far, {}});
        const int next = open_folder_at(static_cast<int>(held.native_), name, follow);
        if (next < 0) {
            const int err = errno;
            return fail(FolderOpenError{folder_open_error(static_cast<int>(held.native_), name, err), so_far, {}});
        }
        ::close(static_cast<int>(held.native_));
        held.native_ = next;
        held.lineage_.push_back(held.identity_);
        held.identity_ = identity_of(next);
    }
    held.path_ = std::move(reach.path);
    return held;
}

Result<Folder, SystemError> Folder::open_folder(const std::filesystem::path& name) const {
    const int fd = open_folder_at(static_cast<int>(native_), name.c_str(), false);
    if (fd < 0) return fail(folder_open_error(static_cast<int>(native_), name.c_str(), errno));
    const int parent = ::fcntl(static_cast<int>(native_), F_DUPFD_CLOEXEC, 0);
    if (parent < 0) {
        const int err = errno;
        ::close(fd);
        return fail(errno_error(err));
    }
    return Folder(fd, parent, name, path_ / name, identity_of(fd), lineage_below());
}

Result<Folder, SystemError> Folder::create_folder(const std::filesystem::path& name, const SecurityDescriptor& sd) const {
    const mode_t mode = sd.allow_everyone ? 0755 : 0700;
    const int dirfd = static_cast<int>(native_);
    if (::mkdirat(dirfd, name.c_str(), mode) != 0) return fail(errno_error(errno));
    // Linux makes and opens in two steps: what is opened must be the folder just made, which
    // only this user could have put there, and its mode is set exactly, whatever the umask took.
    auto made = open_folder(name);
    if (!made) return fail(made.error());
    struct stat st {};
    if (::fstat(static_cast<int>(made->native_), &st) != 0) return fail(errno_error(errno));
    if (st.st_uid != ::geteuid()) return fail(SystemError{kErrorAlreadyExists});
    if (::fchmod(static_cast<int>(made->native_), mode) != 0) return fail(errno_error(errno));
    return std::move(made).value();
}

Result<void, SystemError> Folder::move_to(const std::filesystem::path& new_name) const {
    if (parent_ < 0) return fail(SystemError{kErrorInvalidParameter});
    const int parent = static_cast<int>(parent_);
    // No lock of this layer may be held in the folder while it moves, as Windows refuses to
    // rename a folder in which a file is open; none can be taken until it has moved.
    FolderMoveGuard guard(static_cast<int>(native_));
    if (!guard.held()) return fail(SystemError{guard.busy() ? kErrorAccessDenied : win32_from_errno(guard.error())});
    struct stat held {};
    if (::fstat(static_cast<int>(native_), &held) != 0) return fail(errno_error(errno));
    auto names_it = [&](const std::filesystem::path& name) {
        struct stat st {};
        return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_object(st, held);
    };
    if (!names_it(name_)) return fail(SystemError{kErrorFileNotFound});
    if (::renameat2(parent, name_.c_str(), parent, new_name.c_str(), RENAME_NOREPLACE) != 0)
        return fail(errno_error(errno));
    if (names_it(new_name)) return {};
    // Swapped between the look and the rename: what moved is somebody else's, and goes back.
    (void)::renameat2(parent, new_name.c_str(), parent, name_.c_str(), RENAME_NOREPLACE);
    return fail(SystemError{kErrorFileNotFound});
}

Result<std::vector<FolderEntry>, SystemError> Folder::list() const {
    std::vector<FolderEntry> entries;
    auto keep = [&entries](FolderEntry entry) {
        entries.push_back(std::move(entry));
        return true;
    };
    if (auto walked = visit(keep); !walked) return fail(walked.error());
    return entries;
}

Result<bool, SystemError> Folder::visit(const std::function<bool(FolderEntry)>& each) const {
    // A listing of its own: readdir moves the position of the descriptor it reads.
    const int fd = ::openat(static_cast<int>(native_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_error(errno));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        return fail(errno_error(err));
    }
    errno = 0;
    bool whole = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (!each({std::filesystem::path(name), kind_of_mode(st.st_mode)})) {
            whole = false;
            break;
        }
        errno = 0;
    }
    const int err = whole ? errno : 0;
    ::closedir(dir);
    if (err != 0) return fail(errno_error(err));
    return whole;
}

Result<EntryKind, SystemError> Folder::kind_of(const std::filesystem::path& name) const {
    struct stat st {};
    if (::fstatat(static_cast<int>(native_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_error(errno));
    return kind_of_mode(st.st_mode);
}

std::uint32_t Folder::security(std::uint32_t info, ObjectSecurity& out) const {
    return get_security_info(static_cast<int>(native_), info, out);
}

}  // namespace nolt::platform
