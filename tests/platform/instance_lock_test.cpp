#include "platform/instance_lock.hpp"

#include "support/folder_lock.hpp"

#include "platform/token.hpp"
#include "support/config_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nolt::platform {
namespace {

using nolt::testing::take_instance_lock_at;

using nolt::testing::read_file;
using nolt::testing::ScratchDir;

TEST(InstanceLock, OneHolderAtATimeNamedByItsFile) {
    ScratchDir dir;
    const auto path = dir.path() / "run.lock";
    // A holder gone long ago with a longer process id: the new one's replaces it whole.
    dir.write("run.lock", "4294967295");
    auto first = take_instance_lock_at(path);
    ASSERT_TRUE(first.ok()) << first.error().error.text();
    const std::string me = std::to_string(current_process_id());
    EXPECT_EQ(read_file(path), me);

    // Another handle of the file, even in this process, is another taker.
    auto second = take_instance_lock_at(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().error.code, kErrorLockViolation);
    EXPECT_EQ(second.error().holder, current_process_id());

    // Moved, it still holds; gone, the next taker gets it.
    InstanceLock held = std::move(first).value();
    EXPECT_FALSE(take_instance_lock_at(path).ok());
    { InstanceLock gone = std::move(held); }
    auto third = take_instance_lock_at(path);
    ASSERT_TRUE(third.ok()) << third.error().error.text();

    // A file that names no process leaves the holder unknown.
    dir.write("run.lock", "not a pid");
    auto unnamed = take_instance_lock_at(path);
    ASSERT_FALSE(unnamed.ok());
    EXPECT_EQ(unnamed.error().error.code, kErrorLockViolation);
    EXPECT_EQ(unnamed.error().holder, std::nullopt);
}

TEST(InstanceLock, AFolderThatIsNotThereIsNoLockHeldElsewhere) {
    ScratchDir dir;
    auto missing = take_instance_lock_at(dir.path() / "no-such-folder" / "run.lock");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().error.code, kErrorLockViolation);
    EXPECT_NE(missing.error().error.code, 0u);
}

// Nothing is locked or written through what is not a plain file: a folder, or a file whose
// other names would be written too. The refusal says which.
TEST(InstanceLock, OnlyAPlainFileIsTaken) {
    ScratchDir dir;
    const auto path = dir.path() / "run.lock";
    std::filesystem::create_directories(path / "inside");
    auto folder = take_instance_lock_at(path);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().not_a_file, LockPathKind::Folder);
    EXPECT_NE(folder.error().error.code, kErrorLockViolation);
    EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
    std::filesystem::remove_all(path);

    const auto other = dir.write("other", "keep");
    std::filesystem::create_hard_link(other, path);
    auto linked = take_instance_lock_at(path);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().not_a_file, LockPathKind::SeveralNames);
    EXPECT_EQ(read_file(other), "keep");
    std::filesystem::remove(path);

    auto plain = take_instance_lock_at(path);
    ASSERT_TRUE(plain.ok()) << plain.error().error.text();
    EXPECT_EQ(read_file(other), "keep");
}

}  // namespace
}  // namespace nolt::platform
