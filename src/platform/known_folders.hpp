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

#include <string>

namespace nolt::platform {

enum class KnownFolder {
    RoamingAppData,  // FOLDERID_RoamingAppData
    ProgramData,     // FOLDERID_ProgramData
    Windows,         // FOLDERID_Windows
};

// The code of every failed lookup here.
inline constexpr std::uint32_t kKnownFolderNotFound = hresult_from_win32(kErrorFileNotFound);

Result<std::u16string, SystemError> get_known_folder_path(KnownFolder folder);

// Test hook: while alive, lookups of `folder` fail as unknown. Not for concurrent use
// with other hooks of the same folder.
class ForceUnknownKnownFolder {
public:
    explicit ForceUnknownKnownFolder(KnownFolder folder);
    ~ForceUnknownKnownFolder();
    ForceUnknownKnownFolder(const ForceUnknownKnownFolder&) = delete;
    ForceUnknownKnownFolder& operator=(const ForceUnknownKnownFolder&) = delete;

private:
    KnownFolder folder_;
};

}  // namespace nolt::platform
