#pragma once
// GetFileAttributesW. Here the attributes come from lstat: a symbolic link is a reparse
// point (with the directory bit when it leads to a folder), as a junction or a symbolic
// link is on Windows; a path with a missing element fails as the system fails it.
#include "common/result.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <string_view>

namespace nolt::platform {

inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeNormal = 0x80;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;

// ERROR_FILE_NOT_FOUND for a missing last element, ERROR_PATH_NOT_FOUND for a missing or
// non-folder one above it.
Result<std::uint32_t, SystemError> get_file_attributes(std::u16string_view path);

}  // namespace nolt::platform
