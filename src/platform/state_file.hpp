#pragma once
// A file of machine state that only the owner may touch (the model of data Windows keeps
// in its own services): a folder of mode 0700 owned by the running user, a lock file
// beside the data so processes take turns, and whole-file replacement so a reader never
// sees half a write.
#include "common/result.hpp"
#include "platform/platform.hpp"
#include "platform/security_descriptor.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nolt::platform {

class StateFile {
public:
    StateFile(std::filesystem::path dir, std::string name);

    // Held while alive: the lock over the file.
    class Lock {
    public:
        explicit Lock(int fd) : fd_(fd) {}
        Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
        Lock& operator=(Lock&&) = delete;
        ~Lock();

    private:
        int fd_;
    };

    // Creates the folder when missing; refuses a folder someone else owns or may write.
    Result<Lock, SystemError> lock();
    // The file's bytes, empty when there is no file yet.
    Result<std::string, SystemError> read() const;
    Result<void, SystemError> replace(std::string_view bytes) const;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
};

// Creates `dir` (and its parents) with mode 0700 when missing and checks that it is owned by
// the running user and writable by nobody else. ERROR_ACCESS_DENIED otherwise.
Result<void, SystemError> ensure_private_dir(const std::filesystem::path& dir);
// CreateDirectoryW(dir, security attributes carrying `sd`): 0 when made now,
// ERROR_ALREADY_EXISTS (183) when something is there. Here the descriptor becomes the
// folder's mode: 0700 unless it admits everyone (0755).
std::uint32_t create_directory(const std::filesystem::path& dir, const SecurityDescriptor& sd);
// DeleteFileW: 0, or ERROR_FILE_NOT_FOUND when nothing is there. A link goes, never its target.
std::uint32_t delete_file(const std::filesystem::path& path);
inline constexpr std::uint32_t kErrorAlreadyExists = 183;  // ERROR_ALREADY_EXISTS

// errno to the Win32 code the same failure gives on Windows.
std::uint32_t win32_from_errno(int err);

// The most a state file may hold: 16 MiB (a larger one is refused unread).
inline constexpr std::size_t kStateFileMaxBytes = std::size_t{16} << 20;
// A platform/file read's error as a Win32 code: the file layer's own errors as
// ERROR_FILE_TOO_LARGE (223), ERROR_DIRECTORY_NOT_SUPPORTED (336) for a folder and
// ERROR_INVALID_FUNCTION (1) for anything else that is not a file; an errno value through
// win32_from_errno; a Windows code as it is.
std::uint32_t win32_from_file_error(std::error_code code);

}  // namespace nolt::platform
