#pragma once
// Where the client keeps its pid file and statistics history, by default and for a run.
#include "common/result.hpp"
#include "platform/folder.hpp"
#include "platform/known_folders.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace nolt::client {

// `folder` joined with "nolt"; nothing is touched on disk.
std::filesystem::path join_product_dir(std::filesystem::path folder);
// "." (the working directory).
std::filesystem::path current_dir_path();
// The user's roaming application-data folder joined with "nolt", or "." when the
// system reports no such folder. Evaluated afresh on every call.
std::filesystem::path default_data_dir(const platform::KnownFolderOps& folders = platform::system_known_folders());

// The data directory held open for a run: its files are written, replaced, kept aside and
// deleted through it, never by path.
using DataDir = std::shared_ptr<const platform::Folder>;
// Judges where the data directory leads before anything of it is made, from the deepest of
// its folders that exists (held open; the folder itself when nothing is missing).
using DataDirCheck = std::function<Status(const platform::FolderReach& reached)>;
// Opens the data directory, making what is missing of it. Links::Refuse for a run that runs
// elevated: the folder and every folder on its way are ones that whoever made them cannot
// turn into a link to somewhere else later, since the run holds what it opened. `check`
// (when set) is asked once the walk has reached as far as the path exists and before
// anything is made; what is missing is then made from the folder it judged. Its error, or
// the walk's, carries "Failed to create the data directory {dir}".
Result<DataDir> open_data_dir(const std::filesystem::path& dir, platform::Folder::Links links,
                              const DataDirCheck& check = {});

}  // namespace nolt::client
