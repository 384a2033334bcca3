#pragma once
// Whole-file reads and writes of the client's text files, with the operating system's
// own error texts ("No such file or directory (os error 2)").
#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace nolt::client {

// The operating system's message for an error number, as the client shows it.
Error os_error(int error_number);

// Reads the whole file; text that is not UTF-8 fails with
// "stream did not contain valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// Replaces `path` with `content` through a temporary file in the same folder and a
// rename, so a failed write leaves the old file whole. The file gets `mode` (before the
// umask for anything but owner-only files). A link at `path` is replaced, not followed.
Status replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

bool is_valid_utf8(std::string_view text);

}  // namespace nolt::client
