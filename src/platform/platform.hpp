#pragma once
// The platform layer: every Windows facility the programs use, behind our own headers.
//
// How this folder is organised:
// - One header per Windows facility (known folders, the process list, the certificate
//   store, ...), declaring only the operations the programs call, named after them.
// - Each operation answers the way Windows does: on failure it returns the Windows code
//   the system reports (a Win32 error from GetLastError, or the HRESULT a COM-style call
//   returns) as a SystemError, whose text() prints it as the programs show system errors.
// - Beside each header sits a Linux implementation that models the semantics the programs
//   rely on (what succeeds, what fails and with which code), not the Windows internals.
//   State that must outlive a process on Windows (registry keys, filters, routes) is kept
//   in files, so that a second process or a restarted one sees it.
// - Where a test needs a failure the machine will not produce, the facility offers a small
//   test hook (or a table of operations the caller can replace), never a flag in the
//   production path that changes what it does.
//
// Windows hands out text as UTF-16. Linux paths are bytes, usually UTF-8: widen_path maps
// them losslessly (bytes that are not UTF-8 become lone surrogates, which is exactly what
// makes a Windows string "not valid UTF-16"), so callers check and report text the same
// way on both systems.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nolt::platform {

// A system error code as Windows reports it: a Win32 error (GetLastError()) or an HRESULT
// (high bit set).
struct SystemError {
    std::uint32_t code = 0;
    // Win32 errors: "{message} (os error {code})"; HRESULTs: "{message} (0x{code:08X})".
    std::string text() const;
    bool operator==(const SystemError&) const = default;
};

inline constexpr std::uint32_t kErrorFileNotFound = 2;        // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kErrorPathNotFound = 3;        // ERROR_PATH_NOT_FOUND
inline constexpr std::uint32_t kErrorAccessDenied = 5;        // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kErrorInvalidHandle = 6;       // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t kErrorInvalidData = 13;        // ERROR_INVALID_DATA
inline constexpr std::uint32_t kErrorInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t kErrorInvalidName = 123;       // ERROR_INVALID_NAME
inline constexpr std::uint32_t kErrorBadExeFormat = 193;      // ERROR_BAD_EXE_FORMAT
inline constexpr std::uint32_t kErrorNoData = 232;            // ERROR_NO_DATA

// HRESULT_FROM_WIN32.
constexpr std::uint32_t hresult_from_win32(std::uint32_t win32) {
    return win32 == 0 ? 0 : ((win32 & 0xFFFFu) | 0x80070000u);
}
inline constexpr std::uint32_t kHresultFail = 0x80004005u;  // E_FAIL

// Linux path bytes to the UTF-16 text Windows would return (lossless, see above).
std::u16string widen_path(std::string_view bytes);
// The inverse of widen_path: never fails.
std::string narrow_path(std::u16string_view text);
// Strict UTF-16 to UTF-8: nullopt when the text holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);
// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD, as Windows text is shown.
std::string utf16_to_utf8_lossy(std::u16string_view text);
// Paths and text meet here only, on both targets: a Windows path is UTF-16 and holds
// the text as it is; a Linux path holds bytes, mapped as widen_path maps them.
// A path from Windows text (lossless, like the system's own conversion of a wide path).
std::filesystem::path path_from_wide(std::u16string_view text);
// A path's Windows text (lossless, the inverse of path_from_wide).
std::u16string path_to_wide(const std::filesystem::path& path);
// A path from UTF-8 text (a Linux path takes the bytes as they are).
std::filesystem::path path_from_utf8(std::string_view text);
// A path as UTF-8 text for names and messages: a Linux path's bytes as they are; in a
// Windows path an unpaired surrogate becomes U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);

// An environment variable holding a path, read as the system keeps it
// (GetEnvironmentVariableW): nullopt when it is not set; set to nothing, it is an empty
// path. (The C runtime's copy of the environment keeps no empty variables on Windows.)
std::optional<std::filesystem::path> environment_path(const char* name);

}  // namespace nolt::platform
