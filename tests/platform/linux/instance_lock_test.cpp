// The lock outlives no holder: a process killed with SIGKILL gives it up.
#include "platform/instance_lock.hpp"

#include "support/config_test_util.hpp"

#include <gtest/gtest.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace nolt::platform {
namespace {

// Ends the child on every way out of the test: one left pausing would hold the test's
// output open.
struct KilledAtExit {
    pid_t pid;
    ~KilledAtExit() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST(InstanceLockHolder, AHolderKilledHardFreesTheLock) {
    nolt::testing::ScratchDir dir;
    const auto path = dir.path() / "run.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto lock = take_instance_lock(path);
        const char answer = lock ? '1' : '0';
        (void)::write(ready[1], &answer, 1);
        for (;;) ::pause();
    }
    KilledAtExit guard{child};
    ::close(ready[1]);
    // The child's answer, or the end of the pipe when it died first.
    char answer = 0;
    const ssize_t n = ::read(ready[0], &answer, 1);
    ::close(ready[0]);
    ASSERT_TRUE(n == 1 && answer == '1') << "the child never took the lock";

    auto refused = take_instance_lock(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().error.code, kErrorLockViolation);
    EXPECT_EQ(refused.error().holder, static_cast<std::uint32_t>(child));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    guard.pid = 0;
    ASSERT_TRUE(WIFSIGNALED(status));
    auto taken = take_instance_lock(path);
    EXPECT_TRUE(taken.ok()) << taken.error().error.text();
}

}  // namespace
}  // namespace nolt::platform
