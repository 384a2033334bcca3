#include "platform/process_query.hpp"

#include "platform/file.hpp"
#include "platform/state_file.hpp"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace nolt::platform {

Result<void, SystemError> open_process_query_limited(std::uint32_t pid) {
    struct stat st {};
    const std::string dir = "/proc/" + std::to_string(pid);
    if (pid == 0 || ::stat(dir.c_str(), &st) != 0) return fail(SystemError{kErrorInvalidParameter});
    return {};
}

bool process_is_running(std::uint32_t pid) {
    if (pid == 0) return false;
    auto read = file::read_all("/proc/" + std::to_string(pid) + "/stat", 64 * file::kKiB);
    if (!read) return false;
    const std::string stat = std::move(read).value();
    // The state follows the command's name, which is in parentheses and may hold any byte.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

Result<std::u16string, SystemError> query_full_process_image_name(std::uint32_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return fail(SystemError{win32_from_errno(errno)});
    target.resize(static_cast<std::size_t>(n));
    return widen_path(target);
}

}  // namespace nolt::platform
