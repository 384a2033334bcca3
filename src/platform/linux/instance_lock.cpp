#include "platform/instance_lock.hpp"

#include "platform/linux/folder_guard.hpp"
#include "platform/state_file.hpp"
#include "platform/token.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace nolt::platform {

namespace {

// The guard of the text's bytes: a lock of the open file description, which unlike flock
// covers a range and belongs to the descriptor, as a Windows byte-range lock belongs to
// its handle.
bool lock_text(int fd, short type, bool wait) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = static_cast<off_t>(detail::kHolderTextMax);
    int done = 0;
    do {
        done = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    } while (done != 0 && errno == EINTR);
    return done == 0;
}

// The process id the holder wrote, when the text is one. A holder still writing it holds
// the text: nothing is read then.
std::optional<std::uint32_t> read_holder(int fd) {
    if (!lock_text(fd, F_RDLCK, false)) return std::nullopt;
    char text[detail::kHolderTextMax] = {};
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    lock_text(fd, F_UNLCK, false);
    if (n <= 0) return std::nullopt;
    return detail::holder_from_text(std::string_view(text, static_cast<std::size_t>(n)));
}

InstanceLockRefusal refusal(int err) { return InstanceLockRefusal{.error = SystemError{win32_from_errno(err)}}; }

// As Windows answers an open of what is not a plain file there.
InstanceLockRefusal not_a_file(LockPathKind kind) {
    return InstanceLockRefusal{.error = SystemError{kErrorAccessDenied}, .not_a_file = kind};
}

std::optional<LockPathKind> kind_of(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return LockPathKind::Folder;
    if (S_ISLNK(st.st_mode)) return LockPathKind::Link;
    if (S_ISFIFO(st.st_mode)) return LockPathKind::Fifo;
    if (!S_ISREG(st.st_mode)) return LockPathKind::OtherSpecial;
    if (st.st_nlink > 1) return LockPathKind::SeveralNames;
    return std::nullopt;
}

// A refusal of a held lock, with what the file says of its holder and who owns it.
InstanceLockRefusal held_by_another(int fd) {
    InstanceLockRefusal refused{.error = SystemError{kErrorLockViolation}, .holder = read_holder(fd)};
    ObjectSecurity sec;
    refused.owner_error = get_security_info(fd, kOwnerSecurityInformation, sec);
    if (refused.owner_error == 0 && sec.owner) refused.owner = std::move(*sec.owner);
    else if (refused.owner_error == 0) refused.owner_error = kErrorInvalidOwner;
    return refused;
}

}  // namespace

void InstanceLock::release() {
    // Closing the last descriptor of the open file drops the flock.
    if (native_ >= 0) ::close(static_cast<int>(std::exchange(native_, -1)));
    if (in_use_ >= 0) ::close(static_cast<int>(std::exchange(in_use_, -1)));
}

Result<InstanceLock, InstanceLockRefusal> detail::lock_file(const Folder& folder, const std::filesystem::path& name,
                                                           bool take, std::span<const std::uint8_t>) {
    const int dirfd = static_cast<int>(folder.native());
    // Before the file is opened, as its open handle would on Windows: the folder stays where
    // it is while the lock is held, or tried.
    const int in_use = hold_folder_in_use(dirfd);
    if (in_use < 0) {
        if (errno == EWOULDBLOCK) return fail(InstanceLockRefusal{.error = SystemError{kErrorSharingViolation}});
        return fail(refusal(errno));
    }
    // Non-blocking: a FIFO at the name must not hold the open up.
    const int fd = take ? ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644)
                        : ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        ::close(in_use);
        if (!take && err == ENOENT) return InstanceLock(-1);
        // What the open met, when it was no plain file.
        struct stat st {};
        if ((err == EISDIR || err == ELOOP || err == ENXIO || err == EOPNOTSUPP) &&
            ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (const auto kind = kind_of(st)) return fail(not_a_file(*kind));
        }
        return fail(refusal(err));
    }
    InstanceLock lock(fd, in_use);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(refusal(errno));
    if (const auto kind = kind_of(st)) return fail(not_a_file(*kind));
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) return fail(held_by_another(fd));
        return fail(refusal(errno));
    }
    if (!take) return lock;
    const std::string pid = std::to_string(current_process_id());
    if (!lock_text(fd, F_WRLCK, true)) return fail(refusal(errno));
    const bool truncated = ::ftruncate(fd, 0) == 0;
    const int truncate_error = errno;
    const ssize_t written = truncated ? ::pwrite(fd, pid.data(), pid.size(), 0) : -1;
    const int write_error = errno;
    lock_text(fd, F_UNLCK, false);
    if (!truncated) return fail(refusal(truncate_error));
    if (written < 0) return fail(refusal(write_error));
    if (written != static_cast<ssize_t>(pid.size())) return fail(refusal(ENOSPC));
    return lock;
}

}  // namespace nolt::platform
