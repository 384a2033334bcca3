// The Win32 codes of C library errors, the same mapping on every system.
#include "platform/state_file.hpp"

#include "platform/file.hpp"
#include "platform/folder.hpp"

#include <cerrno>

namespace nolt::platform {

std::uint32_t win32_from_errno(int err) {
    switch (err) {
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case ENOENT: return kErrorFileNotFound;
        case ENOTDIR: return kErrorPathNotFound;
        case EEXIST: return kErrorAlreadyExists;
        case ENOSPC: return 112;  // ERROR_DISK_FULL
        case EROFS: return 19;    // ERROR_WRITE_PROTECT
        default: return 31;       // ERROR_GEN_FAILURE
    }
}

std::uint32_t win32_from_file_error(std::error_code code) {
    if (file::is_too_large(code)) return 223;  // ERROR_FILE_TOO_LARGE
    if (code == file::not_a_file_error(file::NotAFile::Folder)) return kErrorDirectoryNotSupported;
    if (file::is_not_a_file(code)) return 1;  // ERROR_INVALID_FUNCTION
    if (code.category() == std::generic_category()) return win32_from_errno(code.value());
    return static_cast<std::uint32_t>(code.value());
}

}  // namespace nolt::platform
