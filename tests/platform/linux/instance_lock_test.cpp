// The lock outlives no holder: a process killed with SIGKILL gives it up. A read-only file
// system at its path is named as such.
#include "platform/instance_lock.hpp"

#include "support/folder_lock.hpp"

#include "support/config_test_util.hpp"
#include "support/linux/killed_at_exit.hpp"
#include "support/linux/private_mounts.hpp"

#include <gtest/gtest.h>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nolt::platform {
namespace {

using nolt::testing::take_instance_lock_at;

using nolt::testing::KilledAtExit;

TEST(InstanceLockHolder, AHolderKilledHardFreesTheLock) {
    nolt::testing::ScratchDir dir;
    const auto path = dir.path() / "run.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto lock = take_instance_lock_at(path);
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

    auto refused = take_instance_lock_at(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().error.code, kErrorLockViolation);
    EXPECT_EQ(refused.error().holder, static_cast<std::uint32_t>(child));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    guard.pid = 0;
    ASSERT_TRUE(WIFSIGNALED(status));
    auto taken = take_instance_lock_at(path);
    EXPECT_TRUE(taken.ok()) << taken.error().error.text();
}

TEST(InstanceLockModel, ALinkOrAFifoIsNamedNeverFollowed) {
    nolt::testing::ScratchDir dir;
    const auto path = dir.path() / "run.lock";
    const auto target = dir.write("target", "keep");
    std::filesystem::create_symlink(target, path);
    auto link = take_instance_lock_at(path);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().not_a_file, LockPathKind::Link);
    EXPECT_EQ(nolt::testing::read_file(target), "keep");
    std::filesystem::remove(path);
    std::filesystem::create_symlink(dir.path() / "nothing", path);
    EXPECT_EQ(take_instance_lock_at(path).error().not_a_file, LockPathKind::Link) << "a dangling link";
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nothing"));
    std::filesystem::remove(path);

    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto fifo = take_instance_lock_at(path);
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().not_a_file, LockPathKind::Fifo);
}

// A holder that is writing its process id holds the text: a refused taker then names nobody
// rather than a mix of the old id's digits and the new one's.
TEST(InstanceLockModel, ATakerReadsNoHolderWhileTheTextIsBeingWritten) {
    nolt::testing::ScratchDir dir;
    const auto path = dir.path() / "run.lock";
    auto held = take_instance_lock_at(path);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(take_instance_lock_at(path).error().holder, static_cast<std::uint32_t>(::getpid()));

    // The holder's guard of the text, as it is while it writes.
    const int writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    struct flock text {};
    text.l_type = F_WRLCK;
    text.l_whence = SEEK_SET;
    text.l_len = static_cast<off_t>(detail::kHolderTextMax);
    ASSERT_EQ(::fcntl(writer, F_OFD_SETLK, &text), 0);
    auto refused = take_instance_lock_at(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().error.code, kErrorLockViolation);
    EXPECT_EQ(refused.error().holder, std::nullopt);
    ::close(writer);
    EXPECT_EQ(take_instance_lock_at(path).error().holder, static_cast<std::uint32_t>(::getpid()));
}

// A read-only file system at the lock's path is named as such, not as a failing device:
// for a lock file not made yet, and for one a run left there. The file system is mounted,
// read-only, in a mount namespace of a forked copy of this process, which needs root.
TEST(InstanceLockModel, AReadOnlyFileSystemIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system of its own";
    nolt::testing::ScratchDir dir;
    const auto left = dir.path() / "left.lock";
    const auto run = nolt::testing::in_private_mounts<std::array<std::uint32_t, 2>>(
        [&] {
            const char* mount_point = dir.path().c_str();
            if (::mount("tmpfs", mount_point, "tmpfs", 0, "size=64k") != 0) return false;
            if (::close(::open(left.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) != 0 ||
                ::mount(nullptr, mount_point, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                std::_Exit(78);
            return true;
        },
        [&] {
            std::array<std::uint32_t, 2> answers{};
            for (int i = 0; i < 2; ++i) {
                auto taken = take_instance_lock_at(i == 0 ? left : dir.path() / "new.lock");
                answers[i] = taken ? 0 : taken.error().error.code;
            }
            return answers;
        });
    if (run.exit_code == nolt::testing::kNoPrivateMounts)
        GTEST_SKIP() << "no mount namespace with a file system of its own could be made";
    ASSERT_EQ(run.exit_code, 0) << "the read-only file system was never set up";
    ASSERT_TRUE(run.answered);
    const auto& answers = run.answer;
    const char* const write_protected = "The media is write protected. (os error 19)";
    EXPECT_EQ(SystemError{answers[0]}.text(), write_protected) << "a lock file a run left";
    EXPECT_EQ(SystemError{answers[1]}.text(), write_protected) << "a lock file not made yet";
}

}  // namespace
}  // namespace nolt::platform
