// The Windows half of folders held open: renames and deletes go through handles, so the folder
// held is the one worked in and moved, wherever somebody else renamed it.
#include "platform/folder.hpp"

#include "platform/folder_fixture.hpp"
#include "platform/windows/win32.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nolt::platform {
namespace {

namespace fs = std::filesystem;

// Also a folder in which a file is open stays where it is. Wine renames and deletes by the
// path a handle was opened by, and renames a folder with open files in it: Windows only.
TEST_F(FolderTest, TheFolderHeldIsWorkedInAndMovedWhereverItWent) {
    if (win32::running_under_wine()) GTEST_SKIP() << "Wine renames and deletes by the path a handle was opened by";
    const Folder root = open_at(dir_);
    auto held = root.create_folder("state", kSharedFolder);
    ASSERT_TRUE(held) << held.error().text();
    fs::rename(dir_ / "state", dir_ / "state-away");
    fs::create_directory(dir_ / "state");
    expect_the_work_in(*held, dir_ / "state-away");
    {
        auto lock = take_instance_lock(*held, "run.lock");
        ASSERT_TRUE(lock) << lock.error().error.text();
        auto refused = held->move_to("state-new");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, kErrorAccessDenied);
    }
    auto moved = held->move_to("state-new");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"state", "state-new"}));
    EXPECT_TRUE(fs::is_empty(dir_ / "state"));
    EXPECT_EQ(names_in(dir_ / "state-new"), std::vector<std::string>{"run.lock"});
}

TEST_F(FolderTest, AFolderIsNeverRemovedAsAFile) {
    fs::create_directory(dir_ / "folder");
    const Folder held = open_at(dir_);
    auto refused = file::remove_file(held, "folder");
    ASSERT_FALSE(refused);
    EXPECT_EQ(static_cast<std::uint32_t>(refused.error().value()), kErrorDirectoryNotSupported)
        << refused.error().message();
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

}  // namespace
}  // namespace nolt::platform
