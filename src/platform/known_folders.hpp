#pragma once
// Known folders: SHGetKnownFolderPath(id, 0, nullptr) for the three folders the programs
// ask for. The answer is the folder's path as Windows text (UTF-16; the caller converts
// it and reports text that is not valid UTF-16), or the HRESULT of the failure.
//
// Here:
// - RoamingAppData: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config
//   (the per-user settings folder, as %APPDATA% is on Windows).
// - ProgramData: $NOLT_PROGRAMDATA when set and not empty, else /var/lib (the machine-wide
//   state folder that only administrators may change).
// - Windows: $NOLT_WINDOWS_DIR when set and not empty; this system has no Windows folder
//   otherwise, so the lookup fails.
// A folder that cannot be determined fails with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
// as SHGetKnownFolderPath does for a folder that does not exist on the machine. Nothing
// is created.
#include "common/result.hpp"
#include "platform/platform.hpp"

#include <functional>
#include <string>

namespace nolt::platform {

enum class KnownFolder {
    RoamingAppData,  // FOLDERID_RoamingAppData
    ProgramData,     // FOLDERID_ProgramData
    Windows,         // FOLDERID_Windows
};

// The code of every failed lookup here.
inline constexpr std::uint32_t kKnownFolderNotFound = hresult_from_win32(kErrorFileNotFound);

// The lookup as this system answers it (see the top of this file).
Result<std::u16string, SystemError> get_known_folder_path(KnownFolder folder);

// Table of the operation, as callers take it: `system_known_folders()` binds the lookup
// above; a test binds its own folders and failures.
struct KnownFolderOps {
    std::function<Result<std::u16string, SystemError>(KnownFolder)> get_path;
};
const KnownFolderOps& system_known_folders();

}  // namespace nolt::platform
