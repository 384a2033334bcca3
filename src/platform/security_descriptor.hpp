#pragma once
// Security descriptors from SDDL, as far as the service uses them: an owner, a protected or
// inherited access list, and "allow" entries for LocalSystem (SY), the built-in
// Administrators (BA) and Everyone (WD).
//
// Here a descriptor becomes ownership and a mode: an object whose list admits only SY and BA
// is private to its owner (on Linux, root is both LocalSystem and the administrator; a
// service run by another user stands in for LocalSystem with its own account); WD opens it
// to every local user.
#include "common/result.hpp"
#include "platform/platform.hpp"

#include <string_view>
#include <sys/types.h>

namespace nolt::platform {

struct SecurityDescriptor {
    bool owner_system = false;  // O:SY
    bool protected_dacl = false;  // D:P
    bool allow_system = false;
    bool allow_admins = false;
    bool allow_everyone = false;
};

// ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, ...):
// ERROR_INVALID_PARAMETER for a text it cannot read; ERROR_UNKNOWN_REVISION (1305) for
// another revision.
Result<SecurityDescriptor, SystemError> convert_string_security_descriptor(std::string_view sddl,
                                                                           std::uint32_t revision);

// Whether a local user may open an object the descriptor guards.
bool allows_uid(const SecurityDescriptor& sd, uid_t uid);

// Test hook: while alive, every conversion fails with ERROR_INVALID_PARAMETER.
class ForceSddlRefused {
public:
    ForceSddlRefused();
    ~ForceSddlRefused();
    ForceSddlRefused(const ForceSddlRefused&) = delete;
    ForceSddlRefused& operator=(const ForceSddlRefused&) = delete;
};

}  // namespace nolt::platform
