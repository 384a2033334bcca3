#pragma once
// Where the client keeps its pid file and statistics history by default.
#include "platform/known_folders.hpp"

#include <filesystem>

namespace nolt::client {

// `folder` joined with "nolt"; nothing is touched on disk.
std::filesystem::path join_product_dir(std::filesystem::path folder);
// "." (the working directory).
std::filesystem::path current_dir_path();
// The user's roaming application-data folder joined with "nolt", or "." when the
// system reports no such folder. Evaluated afresh on every call.
std::filesystem::path default_data_dir(const platform::KnownFolderOps& folders = platform::system_known_folders());

}  // namespace nolt::client
