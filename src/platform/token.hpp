#pragma once
// Process tokens: OpenProcessToken, GetTokenInformation(TokenUser), LookupPrivilegeValueW and
// AdjustTokenPrivileges, as far as the programs use them.
//
// Here a token is the credentials of a process (of the calling thread, for this process):
// its user is the SID of its effective uid (see security_descriptor.hpp: root is
// LocalSystem), and SeTakeOwnershipPrivilege and SeRestorePrivilege (which lets a process
// name another account the owner of what it creates) are held when CAP_CHOWN is in its
// effective capabilities.
#include "common/result.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace nolt::platform {

struct Luid {
    std::uint32_t low = 0;
    std::int32_t high = 0;
    bool operator==(const Luid&) const = default;
};

class ProcessToken {
public:
    explicit ProcessToken(std::uint32_t pid) : pid_(pid) {}
    std::uint32_t pid() const { return pid_; }

private:
    std::uint32_t pid_;
};

// GetCurrentProcessId.
std::uint32_t current_process_id();
// OpenProcessToken on the process `pid`: ERROR_INVALID_PARAMETER when it does not exist.
Result<ProcessToken, SystemError> open_process_token(std::uint32_t pid);
// GetTokenInformation(token, TokenUser, buffer, size, &needed): the token user's SID. A
// buffer too small gives ERROR_INSUFFICIENT_BUFFER with `needed` set; a process that has
// gone meanwhile ERROR_INVALID_HANDLE.
std::uint32_t get_token_user(const ProcessToken& token, std::span<std::uint8_t> buffer, std::uint32_t& needed);
// LookupPrivilegeValueW(local system, name): ERROR_NO_SUCH_PRIVILEGE for a name it does not know.
Result<Luid, SystemError> lookup_privilege_value(std::u16string_view name);
// AdjustTokenPrivileges enabling one privilege; the thread's last error right after it:
// 0, or ERROR_NOT_ALL_ASSIGNED when the token does not hold the privilege.
std::uint32_t adjust_token_privileges(const ProcessToken& token, Luid privilege);

}  // namespace nolt::platform
