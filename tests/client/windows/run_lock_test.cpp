// The full-tunnel run's lock as a start meets it: a running holder named at once, a holder
// that is gone waited for a while, and what is no lock file named for what it is. Both
// targets run these.
#include "client/windows/run_lock.hpp"

#include "client/windows/sec.hpp"
#include "platform/instance_lock.hpp"
#include "platform/token.hpp"
#include "support/config_test_util.hpp"
#include "support/folder_lock.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace nolt::windows {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kNoSuchPid = 0xFFFFFFF0u;  // past every system's largest process id

// The folder as a start holds it.
platform::Folder folder(const fs::path& dir) {
    auto opened = platform::Folder::open(dir, platform::Folder::Links::Refuse, false);
    EXPECT_TRUE(opened.ok());
    return std::move(opened).value();
}

struct Waits {
    int count = 0;
    std::function<void(int)> on_wait = [](int) {};
    RunLockWait wait() {
        return {.window = 1000ms, .interval = 100ms, .sleep = [this](std::chrono::milliseconds) { on_wait(++count); }};
    }
};

// Another handle of the lock file, as another process holds it; its text then names `pid`.
platform::InstanceLock hold(const fs::path& dir, std::optional<std::uint32_t> pid) {
    auto held = nolt::testing::take_instance_lock_at(dir / kRunLockFileName);
    EXPECT_TRUE(held.ok());
    // Past the text, the lock's own byte stays held by the handle above.
    std::ofstream(dir / kRunLockFileName, std::ios::binary | std::ios::in) << (pid ? std::to_string(*pid) : "");
    if (!pid) fs::resize_file(dir / kRunLockFileName, 0);
    return std::move(held).value();
}

TEST(RunLock, ARunningHolderIsNamedAtOnce) {
    nolt::testing::ScratchDir dir;
    auto held = hold(dir.path(), platform::current_process_id());
    Waits w;
    auto refused = take_run_lock(folder(dir.path()), w.wait());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, RunLockRefusal::Kind::Held);
    EXPECT_EQ(refused.error().error.one_line(),
              fmt::format("another full-tunnel run is active (process {}); only one can run at a time",
                          platform::current_process_id()));
    EXPECT_EQ(w.count, 0);
}

// A start right after a crash may find the lock of a process that is gone still held a
// while: it waits before it refuses, and it never names a process that does not run.
TEST(RunLock, AHolderNotKnownToRunIsWaitedForThenLeftUnnamed) {
    for (const std::optional<std::uint32_t> named : {std::optional<std::uint32_t>(kNoSuchPid), std::optional<std::uint32_t>()}) {
        SCOPED_TRACE(named ? "a process that is gone" : "nobody");
        nolt::testing::ScratchDir dir;
        auto held = hold(dir.path(), named);
        Waits w;
        auto refused = take_run_lock(folder(dir.path()), w.wait());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, RunLockRefusal::Kind::Held);
        EXPECT_EQ(refused.error().error.one_line(),
                  "another process holds the lock " + (dir.path() / kRunLockFileName).string() +
                      "; only one full-tunnel run can run at a time");
        EXPECT_EQ(w.count, 10) << "the whole window, in steps";
    }

    nolt::testing::ScratchDir dir;
    std::optional<platform::InstanceLock> held = hold(dir.path(), kNoSuchPid);
    Waits w;
    w.on_wait = [&](int n) {
        if (n == 3) held.reset();
    };
    auto taken = take_run_lock(folder(dir.path()), w.wait());
    ASSERT_TRUE(taken) << taken.error().error.one_line();
    EXPECT_EQ(w.count, 3);
    EXPECT_EQ(nolt::testing::read_file(dir.path() / kRunLockFileName),
              std::to_string(platform::current_process_id()));
}

// In a folder that is not trusted, anyone may have made the lock file: a held lock counts as
// a run's only when the file's owner is one that only a run makes it with. Which of the two
// a file made here is depends on the target (root's is LocalSystem's on Linux; under Wine
// the user's is no trusted one); the Linux build also tries a stranger's (routes_state_test).
TEST(RunLock, AProbeTakesAHeldLockForARunsOnlyWhenItsFileHasATrustedOwner) {
    nolt::testing::ScratchDir dir;
    const auto path = dir.path() / kRunLockFileName;
    auto held = hold(dir.path(), platform::current_process_id());
    auto trusted = trusted_principals();
    ASSERT_TRUE(trusted);
    platform::ObjectSecurity sec;
    ASSERT_EQ(platform::get_named_security_info(to_wide_nul(path), platform::kOwnerSecurityInformation, sec), 0u);
    ASSERT_TRUE(sec.owner);
    Waits w;
    auto refused = probe_run_lock(folder(dir.path()), w.wait());
    ASSERT_FALSE(refused);
    if (sid_in_set(*sec.owner, *trusted)) {
        EXPECT_EQ(refused.error().kind, RunLockRefusal::Kind::Held);
        EXPECT_EQ(refused.error().error.one_line(),
                  fmt::format("another full-tunnel run is active (process {}); only one can run at a time",
                              platform::current_process_id()));
    } else {
        EXPECT_EQ(refused.error().kind, RunLockRefusal::Kind::Foreign);
        EXPECT_EQ(refused.error().error.one_line(),
                  fmt::format("another program holds its lock file {}, which no full-tunnel run made: the file is owned "
                              "by {}, neither SYSTEM nor Administrators",
                              path.string(), sid_to_string(*sec.owner)));
    }
    EXPECT_EQ(w.count, 0) << "decided at once";
}

TEST(RunLock, WhatIsNoLockFileIsNamed) {
    nolt::testing::ScratchDir dir;
    const auto path = dir.path() / kRunLockFileName;
    fs::create_directories(path);
    Waits w;
    auto refused = take_run_lock(folder(dir.path()), w.wait());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, RunLockRefusal::Kind::NotAFile);
    EXPECT_EQ(refused.error().error.one_line(),
              "Failed to take the lock " + path.string() + ": " + path.string() +
                  " is a folder, not a file: remove it, and the next start makes the lock file itself");
    EXPECT_EQ(w.count, 0);
}

}  // namespace
}  // namespace nolt::windows
