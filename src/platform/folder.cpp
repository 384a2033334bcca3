// What the two halves of platform/folder share.
#include "platform/folder.hpp"

#include <fmt/format.h>

namespace nolt::platform {

std::string FolderOpenError::text() const {
    if (unsupported.empty()) return error.text();
    return fmt::format(
        "{} is a form of path not supported; a folder is named as C:\\..., \\\\server\\share\\..., "
        "\\\\?\\C:\\..., \\\\?\\UNC\\server\\share\\... or relative to the current folder (os error {})",
        unsupported, error.code);
}

Result<Folder, FolderOpenError> Folder::open(const std::filesystem::path& path, Links links, bool create) {
    auto reached = reach(path, links);
    if (!reached) return fail(std::move(reached).error());
    if (reached->whole()) return std::move(reached->deepest);
    if (!create)
        return fail(FolderOpenError{SystemError{kErrorFileNotFound}, reached->deepest.path() / reached->missing.front(), {}});
    return make_rest(std::move(reached).value(), links);
}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, -1);
        parent_ = std::exchange(other.parent_, -1);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
        identity_ = other.identity_;
        lineage_ = std::move(other.lineage_);
    }
    return *this;
}

Folder::~Folder() { close(); }

bool Folder::lies_within(const Folder& other) const {
    if (other.identity_.same_as(identity_)) return true;
    for (const FolderId& above : lineage_)
        if (other.identity_.same_as(above)) return true;
    return false;
}

std::vector<FolderId> Folder::lineage_below() const {
    std::vector<FolderId> lineage = lineage_;
    lineage.push_back(identity_);
    return lineage;
}

}  // namespace nolt::platform
