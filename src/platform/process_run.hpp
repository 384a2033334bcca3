#pragma once
// Starting a program and waiting for it: CreateProcessW with an explicit environment block
// and pipes for its output, WaitForSingleObject and GetExitCodeProcess.
//
// The program ends when this process ends, however it ends (killed included): it must not
// finish a change to the machine (a name-resolution rule) after the run that recorded it is
// gone. On Windows it is created suspended, put in a job object of ours that kills its
// processes when its last handle closes (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE; the handle is
// not inherited and is held until the program has been waited for), and only then resumed.
// It inherits only its three pipe ends (PROC_THREAD_ATTRIBUTE_HANDLE_LIST).
//
// Here fork and execve with exactly the given environment (nothing inherited); the child
// gets SIGKILL when we end (PR_SET_PDEATHSIG) and no descriptor but its three pipes.
// Standard input is an empty pipe closed at once; standard output and error are captured
// whole. A process ended by a signal exits with 0xC0000000 | the signal number, as Windows
// reports an abnormal end with a status whose top bits are set.
#include "common/result.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace nolt::platform {

struct ProcessOutput {
    std::uint32_t exit_code = 0;
    std::string out;
    std::string err;
};

inline constexpr std::uint32_t kErrorWaitNoChildren = 128;  // ERROR_WAIT_NO_CHILDREN

// `env` holds "NAME=value" entries. A program that cannot be started fails with
// ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED or ERROR_BAD_EXE_FORMAT. One whose end cannot
// be learned never reads as a success: here, where the kernel reaps it unasked (SIGCHLD
// ignored), it fails with ERROR_WAIT_NO_CHILDREN once it has ended. On Windows a program
// that cannot be tied to this process's end never runs: it fails with the system's error
// for the job step (ERROR_ACCESS_DENIED where the system allows a process one job only,
// before Windows 8, and this process already runs in one), as it does where this process
// runs in a job that sets UI limits: jobs nest only where neither sets them.
Result<ProcessOutput, SystemError> run_process(const std::filesystem::path& program, std::span<const std::string> args,
                                               std::span<const std::string> env);

}  // namespace nolt::platform
