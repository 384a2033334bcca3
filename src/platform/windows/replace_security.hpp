#pragma once
// How a replacement protects its temporary file, decided apart from the replacement so a
// test can see what is asked of the system where the system does not keep it (Wine shows
// every file a list made from its mode bits, whatever it was created with). Included by
// platform/windows/file.cpp and its tests.
#include "platform/file.hpp"
#include "platform/windows/system_descriptor.hpp"

namespace nolt::file::detail {

struct TempFileSecurity {
    // Handed to CreateFileW when `use_exact`; otherwise the file is created with the
    // system's default security, the entries its folder passes down.
    platform::win32::SystemDescriptor exact;
    bool use_exact = false;
    // The replaced file's DACL is put on the new one right after it is created.
    bool keep_target_dacl = false;
};

// `target_is_regular_file`: a regular file is at the target now (not a link, a folder or
// nothing); `target_is_own`: it is the process's own (owned_by_current_user).
// Only such a file hands its DACL on. 0, or the error of building the owner-only descriptor.
DWORD temp_file_security(const ReplaceOptions& options, bool target_is_regular_file, bool target_is_own,
                         TempFileSecurity& out);

// Whether the owner of the file open at `file` (with READ_CONTROL) makes it this process's
// own (is_own_file): the token's user or its default owner (TokenOwner); false when the
// owner, or both of those, cannot be read.
bool owned_by_current_user(HANDLE file);
// The same decision for an owner already read.
bool is_current_owner(PSID owner);

}  // namespace nolt::file::detail
