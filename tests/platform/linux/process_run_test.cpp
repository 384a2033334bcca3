// Starting a program on the Linux model: it dies with the process that started it, takes
// none of its descriptors but its three pipes, and an exec that fails says why.
#include "platform/process_run.hpp"

#include "support/config_test_util.hpp"
#include "support/linux/killed_at_exit.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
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

// Descriptors of this process that are not close-on-exec (a socket, as a session's may be,
// at the lowest free number and far above the pipes) stay out of the child; the shell
// names which of the numbers it has open, its own three among them.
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
    auto ran = run_process("/bin/sh", args, {});
    ::close(high);
    ::close(low);
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(ran->out, "0\n1\n2\n") << "descriptors " << low << " and " << high << " are not for the child";
    EXPECT_EQ(ran->err, "");
    EXPECT_EQ(ran->exit_code, 0u);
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
