#include "platform/library.hpp"

#include "platform/file_attributes.hpp"
#include "platform/state_file.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace nolt::platform {

Result<std::filesystem::path, SystemError> final_path(const std::filesystem::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail(SystemError{win32_from_errno(errno)});
    return std::filesystem::path(resolved.get());
}

Result<std::filesystem::path, SystemError> current_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(SystemError{win32_from_errno(ec.value())});
    return p;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<ReadOnlyFile, SystemError> ReadOnlyFile::open(const std::filesystem::path& path, std::uint32_t flags) {
    const bool link_itself = (flags & kFileFlagOpenReparsePoint) != 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (link_itself ? O_NOFOLLOW | O_NONBLOCK : 0));
    if (fd < 0 && link_itself && errno == ELOOP) fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(SystemError{win32_from_errno(errno)});
    // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS, which no caller
    // asks for: a folder is refused at the open, as Windows refuses it.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(SystemError{kErrorAccessDenied});
    }
    return ReadOnlyFile(fd);
}

Result<std::uint32_t, SystemError> ReadOnlyFile::attributes() const {
    struct stat st {};
    if (fd_ < 0) return fail(SystemError{kErrorInvalidHandle});
    if (::fstat(fd_, &st) != 0) return fail(SystemError{win32_from_errno(errno)});
    if (S_ISLNK(st.st_mode)) return kFileAttributeReparsePoint;
    return S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeNormal;
}

Result<std::size_t, SystemError> ReadOnlyFile::read(std::span<std::uint8_t> into) {
    if (fd_ < 0) return fail(SystemError{kErrorInvalidHandle});
    for (;;) {
        const auto n = ::read(fd_, into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(SystemError{win32_from_errno(errno)});
    }
}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& o) noexcept {
    if (this != &o) {
        if (handle_) ::dlclose(handle_);
        handle_ = o.handle_;
        o.handle_ = nullptr;
    }
    return *this;
}

LoadedLibrary::~LoadedLibrary() {
    if (handle_) ::dlclose(handle_);
}

Result<LoadedLibrary, SystemError> LoadedLibrary::load(const std::filesystem::path& path, std::uint32_t flags) {
    (void)flags;
    if (::access(path.c_str(), R_OK) != 0) return fail(SystemError{kErrorModNotFound});
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A file that exists but is no library for this machine.
    if (!h) return fail(SystemError{kErrorBadExeFormat});
    return LoadedLibrary(h);
}

void* LoadedLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace nolt::platform
