#pragma once
// The pid file "nolt.pid" in the data directory: how `status` finds a running client.
#include "client/config/data_dir.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <filesystem>

namespace nolt::client {

inline constexpr const char* kPidFileName = "nolt.pid";

// Removes the pid file when released, but only while the file still holds this
// process's PID: a second instance that fails at start must not remove the running
// instance's file. What is removed is the file whose text was checked, through the data
// directory held open. Errors of the removal are ignored.
class PidFileGuard {
public:
    PidFileGuard(DataDir dir, std::uint32_t pid) : dir_(std::move(dir)), pid_(pid) {}
    PidFileGuard(PidFileGuard&& other) noexcept;
    PidFileGuard& operator=(PidFileGuard&& other) noexcept;
    PidFileGuard(const PidFileGuard&) = delete;
    PidFileGuard& operator=(const PidFileGuard&) = delete;
    ~PidFileGuard();

    // For messages.
    std::filesystem::path path() const;

private:
    void release();
    DataDir dir_;
    std::uint32_t pid_ = 0;
    bool armed_ = true;
};

// Writes this process's PID as decimal digits without a line end to "nolt.pid" in the data
// directory, logs "Saved PID to {}" and returns the guard. A link planted at the file's
// name is replaced, never followed.
Result<PidFileGuard> write_pid_file(DataDir data_dir);
// The same in the folder at `data_dir`, opened following links and made when missing.
Result<PidFileGuard> write_pid_file(const std::filesystem::path& data_dir);

}  // namespace nolt::client
