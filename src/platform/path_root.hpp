#pragma once
// Where a walk down a Windows path starts, and the names it goes through: the path's text
// read as Windows reads it, not as libstdc++ decomposes it (which knows no UNC root, and
// takes "\\?\" for a folder named "?"). Pure text work, compiled on both targets so that its
// table runs everywhere; only the Windows half of the folder layer walks by it (the Linux
// model's root is "/").
//
// The forms walked:
//   C:\a\b                   root "C:\"
//   \\server\share\a         root "\\server\share\"
//   \\?\C:\a                 root "\\?\C:\"
//   \\?\UNC\server\share\a   root "\\?\UNC\server\share\"
// Anything else relative to the current folder (a\b, .\a, ..\a) or to the current drive's
// root (\a) is made full first, by GetFullPathNameW, and read again. A "\\?\" path is taken
// literally, as Windows takes it: never made full, "\" its only separator.
#include <string>
#include <string_view>
#include <vector>

namespace nolt::platform {

enum class PathForm {
    Drive,         // C:\...
    Unc,           // \\server\share\...
    VerbatimDrive, // \\?\C:\...
    VerbatimUnc,   // \\?\UNC\server\share\...
    Relative,      // made full first: relative to the current folder, or "\a" to its drive's root
    Unsupported,   // see `unsupported`
};

struct PathSplit {
    PathForm form = PathForm::Unsupported;
    // The root, written with "\" alone ("\\server\share\", "C:\"), and every element below it
    // in order: "." gone, ".." taking the one before it (never the root), empty ones gone.
    // Both empty for Relative and Unsupported.
    std::u16string root;
    std::vector<std::u16string> elements;
    // For Unsupported: the form, in words ("a device path (\\.\...)").
    std::string unsupported;
};

// Reads `text` as a Windows path (see above).
PathSplit split_path_root(std::u16string_view text);

// True for the forms walked as they stand, never made full.
inline bool is_verbatim(PathForm form) { return form == PathForm::VerbatimDrive || form == PathForm::VerbatimUnc; }

}  // namespace nolt::platform
