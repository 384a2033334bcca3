#include "client/config/file_text.hpp"

#include "platform/file.hpp"

namespace nolt::client {

Error os_error(std::error_code code) { return Error(file::error_text(code)); }

Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes, std::string_view what) {
    auto text = file::read_utf8(path, max_bytes);
    if (!text) return fail(Error(file::read_error_text(text.error(), max_bytes, what)));
    return std::move(text).value();
}

Status replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    auto written = file::replace(path, content, {.mode = mode});
    if (!written) return fail(os_error(written.error().code));
    return {};
}

}  // namespace nolt::client
