// Starting a program on the Linux model: it dies with the process that started it, takes
// none of its descriptors but its three pipes (with close_range or, where that is refused,
// without), an exec that fails says why, and a program whose end went unseen has failed.
#include "platform/process_run.hpp"

#include "support/config_test_util.hpp"
#include "support/linux/killed_at_exit.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nolt::platform {
namespace {

using namespace std::chrono_literals;

// Run by ProcessRun.TheChildDiesWithItsParent as the process in the middle: starts a
// shell that writes its pid to the file NOLT_MIDDLE_CHILD names and then lingers, and
// waits for it, as nolt waits for PowerShell.
TEST(ProcessRunMiddle, StartsALingeringChild) {
    const char* file = std::getenv("NOLT_MIDDLE_CHILD");
    if (!file) GTEST_SKIP() << "run as a middle process only";
    const std::vector<std::string> args = {"-c", "echo $$ >\"$0\"; exec /bin/sleep 60", file};
    auto ran = run_process("/bin/sh", args, {});
    std::_Exit(ran.ok() ? 0 : 3);
}

// This process adopts its descendants' orphans while the test runs: the child the killed
// middle process leaves is then this test's to wait for, whatever else on this machine
// would adopt it (and maybe never reap it).
struct Subreaper {
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

using nolt::testing::KilledAtExit;

TEST(ProcessRun, TheChildDiesWithItsParent) {
    nolt::testing::ScratchDir dir;
    Subreaper subreaper;
    const std::string pid_file = (dir.path() / "child.pid").string();
    const std::string log = (dir.path() / "middle.log").string();

    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string filter = "--gtest_filter=ProcessRunMiddle.StartsALingeringChild";
    std::vector<char*> argv = {self, filter.data(), nullptr};
    std::string marker = "NOLT_MIDDLE_CHILD=" + pid_file;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(marker.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t middle = 0;
    const int spawned = ::posix_spawn(&middle, self, &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    KilledAtExit middle_guard{middle};

    // The child's pid, once its shell runs; the middle process ending first is a failure.
    pid_t child = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (child == 0 && std::chrono::steady_clock::now() < deadline) {
        const std::string text = nolt::testing::read_file(pid_file);
        if (!text.empty() && text.back() == '\n') {
            child = static_cast<pid_t>(std::stol(text));
            break;
        }
        ASSERT_EQ(::waitpid(middle, nullptr, WNOHANG), 0)
            << "the middle process ended before its child came up: " << nolt::testing::read_file(log);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(child, 0) << "the middle process's child never came up in 60 s: " << nolt::testing::read_file(log);

    ASSERT_EQ(::kill(middle, SIGKILL), 0);
    ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
    middle_guard.pid = 0;
    // Orphaned, the child is now this process's: it must have been killed with its parent.
    KilledAtExit child_guard{child};
    int status = 0;
    pid_t reaped = 0;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         reaped != child && std::chrono::steady_clock::now() < until;) {
        reaped = ::waitpid(child, &status, WNOHANG);
        if (reaped != child) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(reaped, child) << "the child run_process started (pid " << child
                             << ") still ran 10 s after the process that started it was killed";
    child_guard.pid = 0;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// What run_process answered in a forked copy of this process, changed first by `prepare`
// in a way the test's own process must not be (a seccomp filter stays for good).
struct ForkedRun {
    bool prepared = false;  // prepare said it took
    bool ran = false;
    std::uint32_t code = 0;  // the exit code when it ran, the error when not
    std::string out, err;
};

template <typename Prepare>
ForkedRun run_in_fork(Prepare prepare, const std::filesystem::path& program, std::span<const std::string> args) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(channel[0]);
        ::close(channel[1]);
        return {};
    }
    if (pid == 0) {
        ::close(channel[0]);
        std::uint32_t head[5] = {};
        std::string body;
        if (prepare()) {
            auto ran = run_process(program, args, {});
            head[0] = 1;
            head[1] = ran.ok();
            head[2] = ran ? ran->exit_code : ran.error().code;
            if (ran) {
                head[3] = static_cast<std::uint32_t>(ran->out.size());
                head[4] = static_cast<std::uint32_t>(ran->err.size());
                body = ran->out + ran->err;
            }
        }
        std::string bytes(reinterpret_cast<const char*>(head), sizeof head);
        bytes += body;
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(channel[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0) std::_Exit(2);
            at += static_cast<std::size_t>(n);
        }
        std::_Exit(0);
    }
    ::close(channel[1]);
    std::string bytes;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(channel[0]);
    ::waitpid(pid, nullptr, 0);
    std::uint32_t head[5] = {};
    if (bytes.size() < sizeof head) return {};
    std::memcpy(head, bytes.data(), sizeof head);
    if (bytes.size() != sizeof head + head[3] + head[4]) return {};
    return {head[0] != 0, head[1] != 0, head[2], bytes.substr(sizeof head, head[3]),
            bytes.substr(sizeof head + head[3], head[4])};
}

// From now on close_range fails with `error` in this process and every one it starts. The
// filter looks at the call's number alone: this process makes its own architecture's calls
// only. True once a call of close_range has been seen to fail so.
bool refuse_close_range(int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 && ::close_range(~0u, ~0u, 0) != 0 &&
           errno == error;
}

// Descriptors of this process that are not close-on-exec (a socket, as a session's may be,
// at the lowest free number and far above the pipes) stay out of the child; the shell
// names which of the numbers it has open, its own three among them. So too where the
// kernel has no close_range (before Linux 5.9) or a seccomp profile refuses it, and there
// a failed exec still says why.
TEST(ProcessRun, OnlyItsThreePipesReachTheChild) {
    const int low = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(low, 0);
    const int high = ::fcntl(low, F_DUPFD, 900);
    ASSERT_GE(high, 900);
    ASSERT_EQ(::fcntl(low, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(::fcntl(high, F_GETFD) & FD_CLOEXEC, 0);
    const std::string script = "for n in 0 1 2 " + std::to_string(low) + " " + std::to_string(high) +
                               "; do [ -e /proc/self/fd/$n ] && echo $n; done; exit 0";
    const std::vector<std::string> args = {"-c", script};
    const struct {
        const char* close_range;
        int refused_with;  // 0: not refused
    } cases[] = {
        {"close_range answering", 0},
        {"close_range missing (ENOSYS)", ENOSYS},
        {"close_range refused (EPERM)", EPERM},
    };
    for (const auto& c : cases) {
        const auto prepare = [&c] { return c.refused_with == 0 || refuse_close_range(c.refused_with); };
        const auto ran = run_in_fork(prepare, "/bin/sh", args);
        EXPECT_TRUE(ran.prepared) << c.close_range << ": the test's filter did not take";
        EXPECT_TRUE(ran.ran) << c.close_range << ": " << SystemError{ran.code}.text();
        EXPECT_EQ(ran.out, "0\n1\n2\n") << c.close_range << ": descriptors " << low << " and " << high
                                        << " are not for the child";
        EXPECT_EQ(ran.err, "") << c.close_range;
        EXPECT_EQ(ran.code, 0u) << c.close_range;

        const auto missing = run_in_fork(prepare, "/nonexistent/program.exe", {});
        EXPECT_FALSE(missing.ran) << c.close_range << ": a program that is not there ran";
        EXPECT_EQ(missing.code, kErrorFileNotFound) << c.close_range;
    }
    ::close(high);
    ::close(low);
}

// With SIGCHLD ignored the kernel reaps the child itself, and waitpid finds none: a program
// whose end went unseen has failed, never succeeded.
TEST(ProcessRun, AChildTheKernelReapedHasFailed) {
    const std::vector<std::string> args = {"-c", "exit 0"};
    const auto ran = run_in_fork([] { return ::signal(SIGCHLD, SIG_IGN) != SIG_ERR; }, "/bin/sh", args);
    ASSERT_TRUE(ran.prepared);
    EXPECT_FALSE(ran.ran) << "exit code " << ran.code;
    EXPECT_EQ(ran.code, kErrorWaitNoChildren) << SystemError{ran.code}.text();
}

// Each way an exec fails comes back as the error Windows gives for it.
TEST(ProcessRun, AProgramThatCannotStartSaysWhy) {
    nolt::testing::ScratchDir dir;
    const auto plain = dir.write("plain.txt", "not a program\n");
    const auto garbage = dir.write("garbage.exe", "words, in no format a program has\n");
    ::chmod(garbage.c_str(), 0755);
    const struct {
        std::filesystem::path program;
        std::uint32_t code;
    } cases[] = {
        {dir.path() / "missing.exe", kErrorFileNotFound},
        {plain / "below-a-file.exe", kErrorFileNotFound},
        {plain, kErrorAccessDenied},
        {garbage, kErrorBadExeFormat},
    };
    for (const auto& c : cases) {
        auto ran = run_process(c.program, {}, {});
        ASSERT_FALSE(ran.ok()) << c.program << " ran";
        EXPECT_EQ(ran.error().code, c.code) << c.program;
    }
}

}  // namespace
}  // namespace nolt::platform
