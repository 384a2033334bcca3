#pragma once
// One full-tunnel run per machine: the lock a run holds from before its first change to the
// machine until it ends, in the protected folder of the route-state file.
#include "common/result.hpp"
#include "platform/folder.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace nolt::windows {

inline constexpr const char* kRunLockFileName = "full_tunnel.lock";

struct RunLockRefusal {
    enum class Kind {
        Held,      // another process holds it
        // Another process holds a lock file that no run made, in a folder that is not trusted:
        // its owner is neither SYSTEM nor Administrators (probe_run_lock only).
        Foreign,
        NotAFile,  // a folder, a link or another thing that is no plain file stands at its path
        Failed,    // the file could not be opened, locked or written
    };
    Kind kind = Kind::Failed;
    Error error;  // what ends the start
};

// How long a refused start waits for a lock whose holder is not known to run: Windows drops
// a dead process's locks "after a delay that depends upon available system resources", so a
// start right after a crash may find the lock of a process that is gone. A holder that runs
// is refused at once.
struct RunLockWait {
    std::chrono::milliseconds window{5000};
    std::chrono::milliseconds interval{100};
    std::function<void(std::chrono::milliseconds)> sleep = nullptr;  // std::this_thread::sleep_for when empty
};

// Takes the lock of the file `kRunLockFileName` in the folder `dir`, through it; it is held until the returned
// value goes, or the process ends. A file it makes is owned by the account owner_to_name
// gives (sec.hpp), as the trust checks want it. While a running process holds it: "another
// full-tunnel run is active (process {pid}); only one can run at a time"; while a process
// that the file does not name as a running one holds it, after the wait: "another process
// holds the lock {path}; only one full-tunnel run can run at a time".
Result<std::shared_ptr<void>, RunLockRefusal> take_run_lock(const platform::Folder& dir, const RunLockWait& wait = {});
// Whether the lock of a folder that is not trusted is free, asked without making, writing or
// keeping anything in it: a lock nobody holds is only tried. Anyone may have made a file
// there, so a held lock counts as a run's only when the file's owner is SYSTEM or the
// Administrators, as only a run makes it (then the refusals of take_run_lock, after the
// same wait); otherwise the refusal is Foreign at once: "another program holds its lock file
// {path}, which no full-tunnel run made: {owner}".
Result<void, RunLockRefusal> probe_run_lock(const platform::Folder& dir, const RunLockWait& wait = {});

}  // namespace nolt::windows
