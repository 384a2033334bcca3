#include "platform/instance_lock.hpp"

#include "platform/state_file.hpp"
#include "platform/token.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace nolt::platform {

namespace {

// The process id the holder wrote, when the text is one.
std::optional<std::uint32_t> read_holder(int fd) {
    char text[detail::kHolderTextMax] = {};
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    if (n <= 0) return std::nullopt;
    return detail::holder_from_text(std::string_view(text, static_cast<std::size_t>(n)));
}

InstanceLockRefusal refusal(int err) { return InstanceLockRefusal{SystemError{win32_from_errno(err)}, std::nullopt}; }

}  // namespace

void InstanceLock::release() {
    // Closing the last descriptor of the open file drops the flock.
    if (native_ >= 0) ::close(static_cast<int>(std::exchange(native_, -1)));
}

Result<InstanceLock, InstanceLockRefusal> take_instance_lock(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(refusal(errno));
    InstanceLock lock(fd);
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) return fail(InstanceLockRefusal{SystemError{kErrorLockViolation}, read_holder(fd)});
        return fail(refusal(errno));
    }
    const std::string pid = std::to_string(current_process_id());
    if (::ftruncate(fd, 0) != 0) return fail(refusal(errno));
    const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    if (written < 0) return fail(refusal(errno));
    if (written != static_cast<ssize_t>(pid.size())) return fail(refusal(ENOSPC));
    return lock;
}

}  // namespace nolt::platform
