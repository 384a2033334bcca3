#include "platform/state_file.hpp"

#include "platform/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nolt::platform {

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

std::uint32_t create_directory(const std::filesystem::path& dir, const SecurityDescriptor& sd) {
    const mode_t mode = sd.allow_everyone ? 0755 : 0700;
    if (::mkdir(dir.c_str(), mode) != 0) return win32_from_errno(errno);
    // Exactly the mode the descriptor gives, whatever the umask took away.
    if (::chmod(dir.c_str(), mode) != 0) return win32_from_errno(errno);
    return 0;
}

std::uint32_t delete_file(const std::filesystem::path& path) {
    return ::unlink(path.c_str()) == 0 ? 0 : win32_from_errno(errno);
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
    auto text = file::read_all(path_, kStateFileMaxBytes);
    if (text) return std::move(text).value();
    if (text.error() == std::errc::no_such_file_or_directory) return std::string();
    return fail(SystemError{win32_from_file_error(text.error())});
}

Result<void, SystemError> StateFile::replace(std::string_view bytes) const {
    auto written = file::replace(path_, bytes, {.mode = 0600});
    if (!written) return fail(SystemError{win32_from_errno(written.error().code.value())});
    return {};
}

}  // namespace nolt::platform
