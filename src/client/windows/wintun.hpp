#pragma once
// Finding the Wintun driver library, proving it is the pinned signed release and loading
// it: one blocking call, repeated in full every time an adapter is about to be built.
#include "common/result.hpp"
#include "platform/library.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nolt::client {

inline constexpr std::string_view kWintunFileName = "wintun.dll";
inline constexpr std::string_view kWintunSigner = "WireGuard LLC";
inline constexpr const char* kWintunOverrideVar = "NOLT_WINTUN_DLL";

// The SHA-256 of the release this client accepts, 64 lower-case hex digits.
std::string_view wintun_pinned_sha256();

// The verified, loaded library. Going away releases the path, closes the file, then
// frees the library (members are destroyed in reverse order).
struct VerifiedWintun {
    platform::LoadedLibrary module;
    platform::ReadOnlyFile file;  // held with read-only sharing: nobody rewrites it meanwhile
    std::filesystem::path path;   // canonical
};

// What the checks take from outside; production_wintun_checks() is what the client runs.
struct WintunChecks {
    std::string pinned_sha256;
    // The executable whose folder holds the library when there is no override.
    std::function<Result<std::filesystem::path>()> current_executable;
    // The file must not be a reparse point.
    std::function<Status(const std::filesystem::path& file)> reject_reparse_point;
    // The folder's owner and every entry that may write it must be LocalSystem, the
    // Administrators or TrustedInstaller.
    std::function<Status(const std::filesystem::path& dir)> check_trusted_directory;
};
WintunChecks production_wintun_checks();

Result<VerifiedWintun> locate_and_verify_wintun();
Result<VerifiedWintun> locate_and_verify_wintun(const WintunChecks& checks);

// The steps, in the order they run.
// The override path when NOLT_WINTUN_DLL is set (to anything, the empty value included),
// with its warning.
std::optional<std::filesystem::path> wintun_dll_override();
Status check_wintun_directory(const std::filesystem::path& canonical, const WintunChecks& checks);
Result<platform::ReadOnlyFile> open_wintun_file(const std::filesystem::path& canonical);
Status verify_wintun_digest(platform::ReadOnlyFile& file, const std::filesystem::path& canonical,
                            std::string_view pinned_sha256);
Status verify_wintun_signature(const std::filesystem::path& canonical);
Status win_verify_trust(const std::filesystem::path& canonical, const std::u16string& wide);
Status check_wintun_signer(const std::filesystem::path& canonical, const std::u16string& wide);
// With the override the library's own dependencies come only from the system folder.
Result<platform::LoadedLibrary> load_wintun_library(const std::filesystem::path& canonical, bool overridden);

}  // namespace nolt::client
