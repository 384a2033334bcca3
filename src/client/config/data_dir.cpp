#include "client/config/data_dir.hpp"

namespace nolt::client {

std::filesystem::path join_product_dir(std::filesystem::path folder) { return std::move(folder) / "nolt"; }

std::filesystem::path current_dir_path() { return "."; }

std::filesystem::path default_data_dir(const platform::KnownFolderOps& folders) {
    auto folder = folders.get_path(platform::KnownFolder::RoamingAppData);
    if (!folder) return current_dir_path();
    return join_product_dir(platform::path_from_wide(*folder));
}

}  // namespace nolt::client
