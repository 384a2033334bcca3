#pragma once
// Whole-file reads and writes of the client's text files, with the operating system's
// own error texts ("No such file or directory (os error 2)").
#include "common/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>

namespace nolt::client {

// An error of platform/file (or of std::filesystem) as the client shows it: a system
// error with the operating system's message and number, anything else by its message.
Error os_error(std::error_code code);

// The most each of the client's files read whole may hold (platform/file reads no more: a
// larger file is refused, naming the cap). Each is far above what the file ever needs.
inline constexpr std::size_t kConfigFileMaxBytes = std::size_t{1} << 20;         // 1 MiB
inline constexpr std::size_t kPrekeyBundleMaxBytes = std::size_t{64} << 10;      // 64 KiB
inline constexpr std::size_t kPidFileMaxBytes = 64;                              // 64 bytes
// What each is called in the error of a larger one ("… larger than the 1 MiB a
// configuration file may be").
inline constexpr std::string_view kConfigFileWhat = "a configuration file";
inline constexpr std::string_view kPrekeyBundleWhat = "a prekey bundle";
inline constexpr std::string_view kPidFileWhat = "a pid file";

// Reads the whole file, a regular file of at most `max_bytes` (anything else, a folder, a
// FIFO, a device, fails at once); text that is not UTF-8 fails with
// "stream did not contain valid UTF-8". A larger file fails with
// "it is larger than the {max_bytes} {what} may be". Every buffer the text passed through is
// wiped, so key files are read with it too.
Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes, std::string_view what);

// Replaces `path` with `content` atomically (platform/file): a failed write leaves the old
// file whole, a link at `path` is replaced, not followed. A new file gets `mode` (before
// the umask for anything but owner-only files); an existing one keeps its mode.
Status replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode);

}  // namespace nolt::client
