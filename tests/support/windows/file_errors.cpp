#include "support/file_errors.hpp"

#include "platform/file.hpp"
#include "platform/platform.hpp"

#include <system_error>

namespace nolt::testing {

namespace {

FileFailure failure(std::uint32_t code) {
    const std::error_code ec(static_cast<int>(code), std::system_category());
    return {ec.message(), file::error_text(ec)};
}

}  // namespace

FileFailure missing_file() { return failure(platform::kErrorFileNotFound); }
FileFailure missing_folder() { return failure(platform::kErrorPathNotFound); }
FileFailure folder_read() { return {"it is a folder, not a regular file", "it is a folder, not a regular file"}; }

}  // namespace nolt::testing
