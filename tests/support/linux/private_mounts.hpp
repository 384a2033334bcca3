#pragma once
// A test that mounts a file system (which needs root) does it in a forked copy of the test
// process, in a mount namespace of its own, private below "/": nothing it mounts shows
// outside, and nothing is left mounted when the copy ends. Linux only.
#include "support/linux/killed_at_exit.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>

namespace nolt::testing {

// What the copy ended with: `exit_code` 0 with `answered` set, the answer its work gave;
// kNoPrivateMounts where no such namespace, or what `mount` set up in it, could be made;
// another code where the work ended the copy itself (std::_Exit) or threw (78); -1 where it
// did not end normally.
template <typename Answer>
struct PrivateMountsRun {
    int exit_code = -1;
    bool answered = false;
    Answer answer{};
};
inline constexpr int kNoPrivateMounts = 77;

// Runs `work` (returning an Answer, trivially copyable) in the copy once `mount` (returning
// whether it set up what the work needs) has run there.
template <typename Answer, typename Mount, typename Work>
PrivateMountsRun<Answer> in_private_mounts(Mount mount, Work work) {
    static_assert(std::is_trivially_copyable_v<Answer>);
    PrivateMountsRun<Answer> run;
    int codes[2];
    if (::pipe2(codes, O_CLOEXEC) != 0) return run;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(codes[0]);
        ::close(codes[1]);
        return run;
    }
    if (child == 0) {
        ::close(codes[0]);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            !mount())
            std::_Exit(kNoPrivateMounts);
        Answer answer{};
        try {
            answer = work();
        } catch (...) {
            std::_Exit(78);
        }
        std::_Exit(::write(codes[1], &answer, sizeof answer) == sizeof answer ? 0 : 79);
    }
    KilledAtExit guard{child};
    ::close(codes[1]);
    const ssize_t n = ::read(codes[0], &run.answer, sizeof run.answer);
    ::close(codes[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return run;
    guard.pid = 0;
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    run.answered = n == static_cast<ssize_t>(sizeof run.answer);
    return run;
}

}  // namespace nolt::testing
