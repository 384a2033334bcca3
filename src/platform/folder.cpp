// What the two halves of platform/folder share.
#include "platform/folder.hpp"

namespace nolt::platform {

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, -1);
        parent_ = std::exchange(other.parent_, -1);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
    }
    return *this;
}

Folder::~Folder() { close(); }

}  // namespace nolt::platform
