#include "platform/state_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nolt::platform {

std::uint32_t win32_from_errno(int err) {
    switch (err) {
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case ENOENT: return kErrorFileNotFound;
        case ENOTDIR: return kErrorPathNotFound;
        case EEXIST: return 183;  // ERROR_ALREADY_EXISTS
        case ENOSPC: return 112;  // ERROR_DISK_FULL
        default: return 31;       // ERROR_GEN_FAILURE
    }
}

Result<void, SystemError> ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path() && !std::filesystem::exists(dir.parent_path(), ec))
        std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return nolt::fail(SystemError{win32_from_errno(errno)});
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return nolt::fail(SystemError{win32_from_errno(errno)});
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0)
        return nolt::fail(SystemError{kErrorAccessDenied});
    return {};
}

StateFile::StateFile(std::filesystem::path dir, std::string name) : dir_(std::move(dir)), path_(dir_ / name) {}

StateFile::Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

Result<StateFile::Lock, SystemError> StateFile::lock() {
    auto dir = ensure_private_dir(dir_);
    if (!dir) return nolt::fail(dir.error());
    const std::string lock_path = path_.string() + ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nolt::fail(SystemError{win32_from_errno(errno)});
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return nolt::fail(SystemError{win32_from_errno(err)});
    }
    return Lock(fd);
}

Result<std::string, SystemError> StateFile::read() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::string();
        return nolt::fail(SystemError{win32_from_errno(errno)});
    }
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return nolt::fail(SystemError{win32_from_errno(err)});
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Whole-file replacement through a temporary beside the target. Callers hold the lock, so
// one temporary name suffices. No fsync: this state lives for one boot only (it sits under
// /run), so the rename's atomicity against a crashed process is all it needs.
Result<void, SystemError> StateFile::replace(std::string_view bytes) const {
    const std::string tmp = path_.string() + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nolt::fail(SystemError{win32_from_errno(errno)});
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return nolt::fail(SystemError{win32_from_errno(err)});
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return nolt::fail(SystemError{win32_from_errno(err)});
    }
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return nolt::fail(SystemError{win32_from_errno(err)});
    }
    return {};
}

}  // namespace nolt::platform
