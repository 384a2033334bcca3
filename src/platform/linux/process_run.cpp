#include "platform/process_run.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace nolt::platform {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Both ends close-on-exec and above the standard descriptors: in a process whose own
// standard descriptors are closed the pipe would land there, and putting the child's
// ends in place as 0, 1 and 2 would then overwrite one before it is used.
bool make_pipe(std::array<Fd, 2>& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p[0].fd = fds[0];
    p[1].fd = fds[1];
    for (auto& end : p) {
        if (end.fd > 2) continue;
        const int moved = ::fcntl(end.fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return false;
        end.reset();
        end.fd = moved;
    }
    return true;
}

std::uint32_t spawn_error(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR: return kErrorFileNotFound;
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case ENOEXEC: return kErrorBadExeFormat;
        default: return kErrorInvalidParameter;
    }
}

// What the child needs, made before the fork: from the fork to the exec the child may only
// make async-signal-safe calls (another thread may have held the allocator's lock at the
// fork), so nothing is allocated there.
struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    int in, out, err;
    int report;  // write end, close-on-exec: the exec's errno, or nothing once the exec succeeds
    int open_max;  // one above the highest descriptor the process may have
    pid_t parent;
    const sigset_t* mask;  // the parent's, given back to the program
};

[[noreturn]] void child_gives_up(int report, int e) {
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    const auto give_up = [&plan](int e) { child_gives_up(plan.report, e); };
    // Killed when we end, however we end, so it never finishes work on a machine whose
    // state we no longer record. The kernel sends the signal when the thread that forked
    // ends, not the process; that thread waits for the child below, so only the process's
    // end sends it. The exec keeps it (the programs we start are not set-user-ID).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
    // The parent died before the prctl: the signal will never come, and nobody waits.
    if (::getppid() != plan.parent) ::_exit(127);
    // A signal let through before the exec takes its default action, never a handler of
    // ours run in this copy of the process: every signal stays blocked until the handlers
    // are reset, and the program then gets the parent's mask.
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction action {};
        if (::sigaction(s, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        (void)::sigaction(s, &action, nullptr);
    }
    ::pthread_sigmask(SIG_SETMASK, plan.mask, nullptr);
    if (::dup2(plan.in, 0) < 0 || ::dup2(plan.out, 1) < 0 || ::dup2(plan.err, 2) < 0) give_up(errno);
    // No descriptor of ours goes with it but its three pipes: not every descriptor of the
    // process is close-on-exec (a session's socket need not be). The report pipe closes at
    // the exec. A kernel before 5.9 has no close_range, and a seccomp profile may refuse it:
    // then each number up to the limit is closed in turn.
    const auto report = static_cast<unsigned>(plan.report);
    if ((report > 3 && ::close_range(3, report - 1, 0) != 0) || ::close_range(report + 1, ~0u, 0) != 0) {
        for (int fd = 3; fd < plan.open_max; ++fd)
            if (fd != plan.report) (void)::close(fd);
    }
    ::execve(plan.path, plan.argv, plan.envp);
    child_gives_up(plan.report, errno);
}

}  // namespace

Result<ProcessOutput, SystemError> run_process(const std::filesystem::path& program, std::span<const std::string> args,
                                               std::span<const std::string> env) {
    std::array<Fd, 2> in, out, err, report;
    if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err) || !make_pipe(report))
        return fail(SystemError{kErrorInvalidParameter});

    const std::string path = program.string();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Where the child closes each number in turn, it stops at the soft limit: the kernel
    // gives out no descriptor at or above it, and nolt only ever raises it.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return fail(SystemError{kErrorInvalidParameter});
    const int open_max = static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT_MAX));

    sigset_t all, mask;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &mask);
    const ChildPlan plan{path.c_str(), argv.data(), envp.data(), in[0].fd, out[1].fd, err[1].fd, report[1].fd,
                         open_max, ::getpid(), &mask};
    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (pid < 0) return fail(SystemError{spawn_error(fork_error)});
    in[0].reset();
    in[1].reset();
    out[1].reset();
    err[1].reset();
    report[1].reset();

    // The child's status. Where the kernel reaps children itself (SIGCHLD ignored), waitpid
    // waits for the end and then fails: a program whose end went unseen has not succeeded.
    auto reap = [pid]() -> Result<int, SystemError> {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) continue;
            return fail(SystemError{errno == ECHILD ? kErrorWaitNoChildren : kErrorInvalidParameter});
        }
        return status;
    };
    int exec_error = 0;
    ssize_t got = 0;
    while ((got = ::read(report[0].fd, &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        (void)reap();  // the exec's own failure says more than the wait's
        return fail(SystemError{spawn_error(exec_error)});
    }

    ProcessOutput result;
    pollfd fds[2] = {{out[0].fd, POLLIN, 0}, {err[0].fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // negative: poll skips it
                --open;
            }
        }
    }
    NOLT_TRY(const int status, reap());
    if (WIFEXITED(status)) result.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) result.exit_code = 0xC0000000u | static_cast<std::uint32_t>(WTERMSIG(status));
    return result;
}

}  // namespace nolt::platform
