#include "client/config/data_dir.hpp"

#include <fmt/format.h>

namespace nolt::client {

std::filesystem::path join_product_dir(std::filesystem::path folder) { return std::move(folder) / "nolt"; }

std::filesystem::path current_dir_path() { return "."; }

std::filesystem::path default_data_dir(const platform::KnownFolderOps& folders) {
    auto folder = folders.get_path(platform::KnownFolder::RoamingAppData);
    if (!folder) return current_dir_path();
    return join_product_dir(platform::path_from_wide(*folder));
}

Result<DataDir> open_data_dir(const std::filesystem::path& dir, platform::Folder::Links links) {
    auto opened = platform::Folder::open(dir, links, true);
    if (opened) return DataDir(std::make_shared<platform::Folder>(std::move(opened).value()));
    const auto& e = opened.error();
    const std::string at = e.at.string();
    Error cause = e.error.code == platform::kErrorStoppedOnSymlink
                      ? make_error("{} is a symbolic link or junction, which a full-tunnel run never follows: it runs "
                                   "elevated, and a link there could lead its files anywhere",
                                   at)
                      : make_error("{}: {}", at, e.text());
    return fail(std::move(cause).context(fmt::format("Failed to create the data directory {}", dir.string())));
}

}  // namespace nolt::client
