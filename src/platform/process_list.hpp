#pragma once
// The process list behind `tasklist`: the status subcommand runs
//     tasklist /FI "PID eq {pid}" /NH
// waits for it and captures its standard output (the exit code is not looked at). This
// is that one operation: the captured output, or the system error of starting it.
//
// Here the list is /proc. The output has tasklist's shape, one line per match:
//     "\r\n" then, per process, image name (25 columns, left), PID (8, right), session
//     name (16, left), session number (11, right), memory usage ("12,345 K", 12, right)
// and, when nothing matches, the line
//     "INFO: No tasks are running which match the specified criteria.\r\n".
// A filter that is not "PID eq <number>" yields no output at all (tasklist reports
// it on standard error). Only /FI "PID eq n" and /NH are understood, as only they are
// used.
#include "common/result.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nolt::platform {

// Starts `tasklist` with `args`, waits for it to end and returns its standard output.
// Fails only when the program cannot be started.
Result<std::string, SystemError> run_tasklist(const std::vector<std::string>& args);

// The arguments the status subcommand passes for one PID.
std::vector<std::string> tasklist_pid_filter_args(std::uint32_t pid);

// Table of the operation, as callers take it: `system_tasklist()` binds run_tasklist
// above; a test binds its own output and failures.
struct ProcessListOps {
    std::function<Result<std::string, SystemError>(const std::vector<std::string>& args)> run_tasklist;
};
const ProcessListOps& system_tasklist();

}  // namespace nolt::platform
