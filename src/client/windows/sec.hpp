#pragma once
// Proof that a file or folder the client trusts (the Wintun library's folder, the route
// state) could not have been planted or changed by an unprivileged user: no element of its
// path is a reparse point, its owner is a trusted principal, and its access list lets
// nobody else write. Every check only asks; nothing on disk changes here.
#include "common/result.hpp"
#include "platform/folder.hpp"
#include "platform/security_descriptor.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::windows {

// One SID in its self-relative byte form.
using Sid = platform::SidBytes;
// The principals that may own or write what the client trusts, in a fixed order.
using TrustedSet = std::vector<Sid>;

inline constexpr char kTrustedInstallerSid[] = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// The access-mask bits of an allow entry that count as write access.
inline constexpr std::uint32_t kWriteRights = 0x500D0156;

// A Win32 code as an error carrying the system's message for it.
Error system_error(std::uint32_t code);
// A Win32 result as a Status: 0 succeeds; anything else is the system's message for the
// code under "{name} failed (Win32 error {code})".
Status check_win32(std::uint32_t code, std::string_view name);
// The path as the system takes it: UTF-16 units and one terminating 0.
std::u16string to_wide_nul(const std::filesystem::path& path);

Result<Sid> well_known_sid(std::uint32_t type);
// LocalSystem, BUILTIN Administrators.
Result<TrustedSet> trusted_principals();
// The two above, then the TrustedInstaller service.
Result<TrustedSet> trusted_principals_with_installer();

// Whether this process runs as LocalSystem (its token's user).
Result<bool> runs_as_local_system();
// The trusted principal that this process names as the owner of what it makes, so that the
// checks here trust it whatever owner the token would give (a policy can make that the user
// who started the program): LocalSystem when it runs as LocalSystem, the Administrators
// otherwise, as an elevated token may name them.
Result<Sid> owner_to_name();

std::string sid_to_string(std::span<const std::uint8_t> sid);  // "(unprintable SID)" when it cannot
Result<Sid> copy_sid(std::span<const std::uint8_t> sid);
bool sid_in_set(std::span<const std::uint8_t> sid, const TrustedSet& trusted);

// The owner is trusted and no allow entry grants write access to anyone untrusted.
Status check_trusted_acl(const std::filesystem::path& path, const TrustedSet& trusted);
Result<bool> path_owner_is_trusted(const std::filesystem::path& path, const TrustedSet& trusted);
// The same two of a folder held open, judged through its handle (GetSecurityInfo).
Status check_trusted_acl(const platform::Folder& folder, const TrustedSet& trusted);
Result<bool> folder_owner_is_trusted(const platform::Folder& folder, const TrustedSet& trusted);
// The owner of the open file or folder `fd` is in the set.
Result<bool> handle_owner_sid(int fd, const TrustedSet& trusted);

Result<bool> is_reparse_point(const std::filesystem::path& path);
// Every element of the path below its root, nearest the root first, must exist and not be
// a reparse point.
Status reject_reparse_point(const std::filesystem::path& path);

// Enables SeTakeOwnershipPrivilege in the process token (and leaves it enabled).
Status enable_take_ownership_privilege();

}  // namespace nolt::windows
