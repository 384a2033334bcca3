#pragma once
// Start-up housekeeping: the temporary files that a save killed before its rename left
// beside the files a run writes.
#include "client/config/client_config.hpp"
#include "platform/folder.hpp"

#include <filesystem>
#include <vector>

namespace nolt::client {

// Removes the leftover temporary files of `files` (platform/file's naming only, never
// through a link), logging a WARN for each. Runs before the first save of a run.
void remove_leftover_temp_files(const std::vector<std::filesystem::path>& files);

// The same for the files a run replaces as a whole: the pid file and the statistics history,
// in the data directory held open, and the known hosts file.
void remove_run_leftovers(const platform::Folder& data_dir, const ClientConfig& config);

}  // namespace nolt::client
