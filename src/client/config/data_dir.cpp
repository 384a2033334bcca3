#include "client/config/data_dir.hpp"

#include "common/untrusted.hpp"

#include <fmt/format.h>

namespace nolt::client {

std::filesystem::path join_product_dir(std::filesystem::path folder) { return std::move(folder) / "nolt"; }

std::filesystem::path current_dir_path() { return "."; }

std::filesystem::path default_data_dir(const platform::KnownFolderOps& folders) {
    auto folder = folders.get_path(platform::KnownFolder::RoamingAppData);
    if (!folder) return current_dir_path();
    return join_product_dir(platform::path_from_wide(*folder));
}

namespace {

Error walk_error(const platform::FolderOpenError& e) {
    if (e.error.code == platform::kErrorStoppedOnSymlink)
        return make_error("{} is a symbolic link or junction, which a full-tunnel run never follows: it runs "
                          "elevated, and a link there could lead its files anywhere",
                          untrusted_path(e.at));
    return make_error("{}: {}", untrusted_path(e.at), e.text());
}

}  // namespace

Result<DataDir> open_data_dir(const std::filesystem::path& dir, platform::Folder::Links links,
                              const DataDirCheck& check) {
    const auto failed = [&](Error cause) {
        return fail(std::move(cause).context(fmt::format("Failed to create the data directory {}", untrusted_path(dir))));
    };
    auto reached = platform::Folder::reach(dir, links);
    if (!reached) return failed(walk_error(reached.error()));
    if (check) {
        if (auto refused = check(*reached); !refused) return fail(std::move(refused).error());
    }
    auto opened = platform::Folder::make_rest(std::move(reached).value(), links);
    if (!opened) return failed(walk_error(opened.error()));
    return DataDir(std::make_shared<platform::Folder>(std::move(opened).value()));
}

}  // namespace nolt::client
