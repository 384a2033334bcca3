#include "platform/security_descriptor.hpp"

#include <atomic>
#include <unistd.h>

namespace nolt::platform {

namespace {
std::atomic<bool> g_refuse{false};
}

ForceSddlRefused::ForceSddlRefused() { g_refuse = true; }
ForceSddlRefused::~ForceSddlRefused() { g_refuse = false; }

Result<SecurityDescriptor, SystemError> convert_string_security_descriptor(std::string_view s, std::uint32_t revision) {
    if (revision != 1) return fail(SystemError{1305});
    if (g_refuse) return fail(SystemError{kErrorInvalidParameter});
    const SystemError bad{kErrorInvalidParameter};
    SecurityDescriptor sd;
    auto trustee = [&](std::string_view t, bool owner) -> bool {
        if (t == "SY") {
            if (owner) sd.owner_system = true;
            else sd.allow_system = true;
            return true;
        }
        if (owner) return t == "BA";
        if (t == "BA") sd.allow_admins = true;
        else if (t == "WD") sd.allow_everyone = true;
        else return false;
        return true;
    };
    if (s.starts_with("O:")) {
        const auto end = s.find("D:");
        if (end == std::string_view::npos || !trustee(s.substr(2, end - 2), true)) return fail(bad);
        s.remove_prefix(end);
    }
    if (!s.starts_with("D:")) return fail(bad);
    s.remove_prefix(2);
    if (s.starts_with("P")) {
        sd.protected_dacl = true;
        s.remove_prefix(1);
    }
    while (!s.empty()) {
        // (A;;GA;;;XX): allow, no flags, generic all, trustee XX.
        if (!s.starts_with("(A;;GA;;;")) return fail(bad);
        const auto close = s.find(')');
        if (close == std::string_view::npos || !trustee(s.substr(9, close - 9), false)) return fail(bad);
        s.remove_prefix(close + 1);
    }
    return sd;
}

bool allows_uid(const SecurityDescriptor& sd, uid_t uid) {
    if (sd.allow_everyone) return true;
    const bool system = uid == 0 || uid == ::geteuid();
    return system && (sd.allow_system || sd.allow_admins);
}

}  // namespace nolt::platform
