#pragma once
// A lock named by where it lies: taken through its folder, opened as any path is. How tests
// point at a lock file; the programs hold the folder itself.
#include "platform/folder.hpp"
#include "platform/instance_lock.hpp"

#include <filesystem>

namespace nolt::testing {

inline Result<platform::InstanceLock, platform::InstanceLockRefusal> take_instance_lock_at(
    const std::filesystem::path& path) {
    auto folder = platform::Folder::open(path.parent_path(), platform::Folder::Links::Follow, false);
    if (!folder) return fail(platform::InstanceLockRefusal{.error = folder.error().error});
    return platform::take_instance_lock(*folder, path.filename());
}

}  // namespace nolt::testing
