#include "client/main/pid_file.hpp"

#include "client/config/file_text.hpp"
#include "common/log.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>

namespace nolt::client {

NOLT_LOG_TARGET("nolt::pid_file");

namespace {

// The file's content when it is a regular file that can be read without following a link.
std::optional<std::string> read_no_follow(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[64];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 64) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    return text;
}

}  // namespace

PidFileGuard::PidFileGuard(PidFileGuard&& other) noexcept
    : path_(std::move(other.path_)), pid_(other.pid_), armed_(other.armed_) {
    other.armed_ = false;
}

PidFileGuard& PidFileGuard::operator=(PidFileGuard&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        pid_ = other.pid_;
        armed_ = other.armed_;
        other.armed_ = false;
    }
    return *this;
}

PidFileGuard::~PidFileGuard() { release(); }

void PidFileGuard::release() {
    if (!armed_) return;
    armed_ = false;
    auto text = read_no_follow(path_);
    if (text && *text == std::to_string(pid_)) ::unlink(path_.c_str());
}

Result<PidFileGuard> write_pid_file(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fail(os_error(ec.value()));
    const auto path = data_dir / kPidFileName;
    const auto pid = static_cast<std::uint32_t>(::getpid());
    NOLT_TRY_VOID(replace_file(path, std::to_string(pid), 0644));
    NOLT_INFO("Saved PID to {}", path.string());
    return PidFileGuard(path, pid);
}

}  // namespace nolt::client
