// The Win32 codes of C library errors, the same mapping on every system.
#include "platform/state_file.hpp"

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

}  // namespace nolt::platform
