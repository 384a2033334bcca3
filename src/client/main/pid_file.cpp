#include "client/main/pid_file.hpp"

#include "client/config/file_text.hpp"
#include "common/log.hpp"

#include "platform/file.hpp"
#include "platform/token.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace nolt::client {

NOLT_LOG_TARGET("nolt::pid_file");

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
    // A link planted at the path is not followed to read, and only the link would go.
    auto text = file::read_no_follow(path_, 64);
    std::error_code ignored;
    if (text && *text == std::to_string(pid_)) std::filesystem::remove(path_, ignored);
}

Result<PidFileGuard> write_pid_file(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fail(os_error(ec).context(fmt::format("Failed to create the data directory {}", data_dir.string())));
    const auto path = data_dir / kPidFileName;
    const auto pid = platform::current_process_id();
    if (auto written = replace_file(path, std::to_string(pid), 0644); !written)
        return fail(std::move(written).error().context(fmt::format("Failed to write the pid file {}", path.string())));
    NOLT_INFO("Saved PID to {}", path.string());
    return PidFileGuard(path, pid);
}

}  // namespace nolt::client
