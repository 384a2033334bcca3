#include "client/main/pid_file.hpp"

#include "client/config/file_text.hpp"
#include "common/log.hpp"

#include "platform/file.hpp"
#include "platform/token.hpp"
#include "common/untrusted.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace nolt::client {

NOLT_LOG_TARGET("nolt::pid_file");

PidFileGuard::PidFileGuard(PidFileGuard&& other) noexcept
    : dir_(std::move(other.dir_)), pid_(other.pid_), armed_(other.armed_) {
    other.armed_ = false;
}

PidFileGuard& PidFileGuard::operator=(PidFileGuard&& other) noexcept {
    if (this != &other) {
        release();
        dir_ = std::move(other.dir_);
        pid_ = other.pid_;
        armed_ = other.armed_;
        other.armed_ = false;
    }
    return *this;
}

PidFileGuard::~PidFileGuard() { release(); }

std::filesystem::path PidFileGuard::path() const { return dir_ ? dir_->path() / kPidFileName : kPidFileName; }

void PidFileGuard::release() {
    if (!armed_ || !dir_) return;
    armed_ = false;
    (void)file::remove_if_holds(*dir_, kPidFileName, std::to_string(pid_));
}

Result<PidFileGuard> write_pid_file(DataDir data_dir) {
    const auto path = data_dir->path() / kPidFileName;
    const auto pid = platform::current_process_id();
    if (auto written = file::replace(*data_dir, kPidFileName, std::to_string(pid), {.mode = 0644}); !written) {
        return fail(os_error(written.error().code).context(fmt::format("Failed to write the pid file {}", untrusted_path(path))));
    }
    NOLT_INFO("Saved PID to {}", untrusted_path(path));
    return PidFileGuard(std::move(data_dir), pid);
}

Result<PidFileGuard> write_pid_file(const std::filesystem::path& data_dir) {
    NOLT_TRY(DataDir dir, open_data_dir(data_dir, platform::Folder::Links::Follow));
    return write_pid_file(std::move(dir));
}

}  // namespace nolt::client
