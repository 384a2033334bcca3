#pragma once
// The pid file "nolt.pid" in the data directory: how `status` finds a running client.
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>

namespace nolt::client {

inline constexpr const char* kPidFileName = "nolt.pid";

// Removes the pid file when released, but only while the file still holds this
// process's PID: a second instance that fails at start must not remove the running
// instance's file. Errors of the removal are ignored.
class PidFileGuard {
public:
    PidFileGuard(std::filesystem::path path, std::uint32_t pid) : path_(std::move(path)), pid_(pid) {}
    PidFileGuard(PidFileGuard&& other) noexcept;
    PidFileGuard& operator=(PidFileGuard&& other) noexcept;
    PidFileGuard(const PidFileGuard&) = delete;
    PidFileGuard& operator=(const PidFileGuard&) = delete;
    ~PidFileGuard();

    const std::filesystem::path& path() const { return path_; }

private:
    void release();
    std::filesystem::path path_;
    std::uint32_t pid_ = 0;
    bool armed_ = true;
};

// Creates `data_dir` (with missing parents), writes this process's PID as decimal
// digits without a line end to "nolt.pid" there, logs "Saved PID to {}" and returns
// the guard. A link planted at the file's path is replaced, never followed.
Result<PidFileGuard> write_pid_file(const std::filesystem::path& data_dir);

}  // namespace nolt::client
