#pragma once
// A child process of a test, killed and reaped on every way out of the test unless the test
// reaped it first (then it sets `pid` to 0): one left running would hold the test's output
// open. Linux only.
#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>

namespace nolt::testing {

struct KilledAtExit {
    pid_t pid = 0;
    ~KilledAtExit() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace nolt::testing
