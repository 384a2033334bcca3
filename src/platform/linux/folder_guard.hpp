#pragma once
// Windows does not rename a folder while a file in it is open. The model keeps that rule for
// the locks this layer takes in a folder: a lock holds the folder "in use" (a shared flock on
// an open file description of the folder of its own), and a move takes it exclusively, so
// neither can happen while the other does. Included by platform/linux/*.cpp only.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace nolt::platform {

// A description of its own: flock belongs to the open file description, so one shared with
// the folder's own descriptor would turn into the move's lock instead of standing against it.
inline int open_folder_description(int dirfd) { return ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// The folder marked in use for as long as the returned descriptor stays open; -1 with errno
// on failure. A move holds it for a moment only and is waited out, for a second at most:
// anyone may take a lock on a folder they can read, and holding one must not stall a start.
inline int hold_folder_in_use(int dirfd) {
    const int fd = open_folder_description(dirfd);
    if (fd < 0) return -1;
    for (int tries = 0;; ++tries) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return fd;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || tries == 100) break;
        ::usleep(10'000);
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

// Held while a folder is renamed: fails at once while anything holds it in use.
class FolderMoveGuard {
public:
    explicit FolderMoveGuard(int dirfd) : fd_(open_folder_description(dirfd)) {
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        int done = 0;
        do {
            done = ::flock(fd_, LOCK_EX | LOCK_NB);
        } while (done != 0 && errno == EINTR);
        if (done != 0) error_ = errno;
    }
    FolderMoveGuard(const FolderMoveGuard&) = delete;
    FolderMoveGuard& operator=(const FolderMoveGuard&) = delete;
    ~FolderMoveGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return fd_ >= 0 && error_ == 0; }
    bool busy() const { return error_ == EWOULDBLOCK; }
    int error() const { return error_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace nolt::platform
