#include "platform/token.hpp"

#include "platform/file.hpp"
#include "platform/security_descriptor.hpp"

#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace nolt::platform {

namespace {

constexpr Luid kTakeOwnershipLuid{9, 0};  // SE_TAKE_OWNERSHIP_PRIVILEGE
constexpr Luid kRestoreLuid{18, 0};       // SE_RESTORE_PRIVILEGE
constexpr int kCapChown = 0;

// A field of the status file of `pid`; this process's own answer is the calling thread's,
// since credentials are per thread here.
std::optional<std::string> status_field(std::uint32_t pid, std::string_view name) {
    const std::string path = pid == current_process_id() ? "/proc/thread-self/status"
                                                         : "/proc/" + std::to_string(pid) + "/status";
    auto text = file::read_all(path, 64 * file::kKiB);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line))
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':')
            return line.substr(name.size() + 1);
    return std::nullopt;
}

}  // namespace

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<ProcessToken, SystemError> open_process_token(std::uint32_t pid) {
    if (pid == 0 || !status_field(pid, "Uid")) return fail(SystemError{kErrorInvalidParameter});
    return ProcessToken(pid);
}

std::uint32_t get_token_user(const ProcessToken& token, std::span<std::uint8_t> buffer, std::uint32_t& needed) {
    const auto uids = status_field(token.pid(), "Uid");
    if (!uids) return kErrorInvalidHandle;
    std::istringstream in(*uids);
    unsigned long real = 0, effective = 0;
    if (!(in >> real >> effective)) return kErrorInvalidHandle;
    const auto sid = sid_of_uid(static_cast<uid_t>(effective));
    needed = static_cast<std::uint32_t>(sid.size());
    if (buffer.size() < sid.size()) return kErrorInsufficientBuffer;
    std::copy(sid.begin(), sid.end(), buffer.begin());
    return 0;
}

Result<Luid, SystemError> lookup_privilege_value(std::u16string_view name) {
    if (name == u"SeTakeOwnershipPrivilege") return kTakeOwnershipLuid;
    if (name == u"SeRestorePrivilege") return kRestoreLuid;
    return fail(SystemError{kErrorNoSuchPrivilege});
}

std::uint32_t adjust_token_privileges(const ProcessToken& token, Luid privilege) {
    if (privilege != kTakeOwnershipLuid && privilege != kRestoreLuid) return kErrorNotAllAssigned;
    const auto caps = status_field(token.pid(), "CapEff");
    if (!caps) return kErrorInvalidHandle;
    const auto bits = std::stoull(*caps, nullptr, 16);
    return (bits >> kCapChown) & 1 ? 0 : kErrorNotAllAssigned;
}

}  // namespace nolt::platform
