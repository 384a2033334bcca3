#pragma once
// One full-tunnel run per machine: the lock a run holds from before its first change to the
// machine until it ends, in the protected folder of the route-state file.
#include "common/result.hpp"

#include <filesystem>
#include <memory>

namespace nolt::client {

inline constexpr const char* kRunLockFileName = "full_tunnel.lock";

// Takes the lock of the file `kRunLockFileName` in `dir`; it is held until the returned
// value goes, or the process ends. Refused while another process holds it: "another
// full-tunnel run is active (process {pid}); only one can run at a time", without the
// parenthesis when the holder's file names no process.
Result<std::shared_ptr<void>> take_run_lock(const std::filesystem::path& dir);

}  // namespace nolt::client
