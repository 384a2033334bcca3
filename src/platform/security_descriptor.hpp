#pragma once
// Security descriptors from SDDL, as far as the programs use them: an owner (LocalSystem or
// the built-in Administrators), a protected or inherited access list, and "allow" entries
// for LocalSystem (SY), the built-in Administrators (BA) and Everyone (WD).
//
// On Windows the calls pass the system's own descriptor, converted from SDDL saying the
// same. On Linux a descriptor becomes ownership and a mode: an object whose list admits
// only SY and BA is private to its owner (on Linux, root is both LocalSystem and the
// administrator; a service run by another user stands in for LocalSystem with its own
// account); WD opens it to every local user.
#include "common/result.hpp"
#include "platform/platform.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nolt::platform {

// A local account as the Linux models number it (a Unix uid or gid, see below); Windows
// names its accounts by SID alone.
using AccountId = std::uint32_t;

struct SecurityDescriptor {
    // None of the two: the owner comes from the creator's token, which a policy may make the
    // user who started the program rather than the Administrators.
    bool owner_system = false;  // O:SY
    bool owner_admins = false;  // O:BA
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
bool allows_uid(const SecurityDescriptor& sd, AccountId uid);

// Test hook: while alive, every conversion fails with ERROR_INVALID_PARAMETER.
class ForceSddlRefused {
public:
    ForceSddlRefused();
    ~ForceSddlRefused();
    ForceSddlRefused(const ForceSddlRefused&) = delete;
    ForceSddlRefused& operator=(const ForceSddlRefused&) = delete;
};

// ---------------------------------------------------------------------------------------
// SIDs, access lists and the security of files.
//
// A SID is its real self-relative byte string: revision 1, the sub-authority count, the
// 48-bit identifier authority (big-endian), then each sub-authority (32-bit little-endian).
//
// On Windows a file's security is the system's own. On Linux it comes from the file's owner
// and mode:
// - owner uid 0 is LocalSystem (S-1-5-18), any other uid the Unix user S-1-22-1-<uid>;
// - group gid 0 is BUILTIN Administrators (S-1-5-32-544), any other gid S-1-22-2-<gid>;
// - the DACL holds one allow entry per class of the mode that grants something: the owner
//   (who may always change the mode, hence READ_CONTROL and WRITE_DAC), the group, and
//   BUILTIN Users (S-1-5-32-545) for everyone else. Read, write and execute map to the
//   generic file rights; write on a folder also grants FILE_DELETE_CHILD unless the folder
//   is sticky.
// Entry types the mode cannot express (deny, object, callback and audit entries, a null
// DACL, an invalid SID) come from a test hook that attaches a modelled descriptor to one
// file.
// ---------------------------------------------------------------------------------------

inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
inline constexpr std::uint32_t kErrorNotAllAssigned = 1300;     // ERROR_NOT_ALL_ASSIGNED
inline constexpr std::uint32_t kErrorInvalidOwner = 1307;       // ERROR_INVALID_OWNER
inline constexpr std::uint32_t kErrorNoSuchPrivilege = 1313;    // ERROR_NO_SUCH_PRIVILEGE
inline constexpr std::uint32_t kErrorInvalidSid = 1337;         // ERROR_INVALID_SID

using SidBytes = std::vector<std::uint8_t>;

// WELL_KNOWN_SID_TYPE values the programs build.
inline constexpr std::uint32_t kWinWorldSid = 1;
inline constexpr std::uint32_t kWinCreatorOwnerSid = 3;
inline constexpr std::uint32_t kWinCreatorGroupSid = 4;
inline constexpr std::uint32_t kWinLocalSystemSid = 22;
inline constexpr std::uint32_t kWinBuiltinAdministratorsSid = 26;
inline constexpr std::uint32_t kWinBuiltinUsersSid = 27;

// CreateWellKnownSid(type, no domain SID, buffer, &size). A buffer smaller than the SID
// gives ERROR_INSUFFICIENT_BUFFER with size set to what it needs; a type this system does
// not know gives ERROR_INVALID_PARAMETER with size 0.
std::uint32_t create_well_known_sid(std::uint32_t type, std::span<std::uint8_t> buffer, std::uint32_t& size);
// ConvertStringSidToSidW: ERROR_INVALID_SID for text that is not a SID.
Result<SidBytes, SystemError> convert_string_sid_to_sid(std::u16string_view text);
// ConvertSidToStringSidW: ERROR_INVALID_SID for bytes that are not a valid SID.
Result<std::u16string, SystemError> convert_sid_to_string_sid(std::span<const std::uint8_t> sid);
// IsValidSid: revision 1, at most 15 sub-authorities, and at least as many bytes as they take.
bool is_valid_sid(std::span<const std::uint8_t> sid);
// EqualSid: false when either SID is invalid.
bool equal_sid(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// ACE types (the ACE header's first byte).
inline constexpr std::uint8_t kAccessAllowedAceType = 0;
inline constexpr std::uint8_t kAccessDeniedAceType = 1;
inline constexpr std::uint8_t kSystemAuditAceType = 2;
inline constexpr std::uint8_t kAccessAllowedCompoundAceType = 4;
inline constexpr std::uint8_t kAccessAllowedObjectAceType = 5;
inline constexpr std::uint8_t kAccessAllowedCallbackAceType = 9;
inline constexpr std::uint8_t kAccessAllowedCallbackObjectAceType = 11;
inline constexpr std::uint8_t kSystemMandatoryLabelAceType = 17;

// Access rights of file objects.
inline constexpr std::uint32_t kFileGenericRead = 0x120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x1200A0;
inline constexpr std::uint32_t kFileWriteData = 0x2;
inline constexpr std::uint32_t kFileDeleteChild = 0x40;
inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kWriteDac = 0x40000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;

// One entry of an access list. `sid` is the SID that follows the mask in the inspected
// layout (type 0); entries of other layouts carry whatever bytes the test gave them.
struct Ace {
    std::uint8_t type = kAccessAllowedAceType;
    std::uint8_t flags = 0;
    std::uint32_t mask = 0;
    SidBytes sid;
};
struct Acl {
    std::vector<Ace> aces;
};
// GetAce: ERROR_INVALID_PARAMETER for an index past the last entry.
Result<const Ace*, SystemError> get_ace(const Acl& acl, std::uint32_t index);

// SECURITY_INFORMATION bits.
inline constexpr std::uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr std::uint32_t kGroupSecurityInformation = 0x2;
inline constexpr std::uint32_t kDaclSecurityInformation = 0x4;
inline constexpr std::uint32_t kProtectedDaclSecurityInformation = 0x80000000;

// What the security queries hand out: the parts asked for; an absent owner or group is
// none in the descriptor, an absent `dacl` a null DACL (everyone may do everything).
struct ObjectSecurity {
    std::optional<SidBytes> owner;
    std::optional<SidBytes> group;
    std::optional<Acl> dacl;
};

// GetNamedSecurityInfoW(path, SE_FILE_OBJECT, info): follows a link at the end of the path,
// as the system opens it. ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing file.
std::uint32_t get_named_security_info(std::u16string_view path, std::uint32_t info, ObjectSecurity& out);
// GetSecurityInfo(handle, SE_FILE_OBJECT, info) on an open file descriptor.
std::uint32_t get_security_info(int fd, std::uint32_t info, ObjectSecurity& out);
// SetNamedSecurityInfoW(path, SE_FILE_OBJECT, info, owner, group, dacl). An owner or group
// becomes the file's uid or gid (LocalSystem and BUILTIN Administrators are root; a SID
// with no Unix account gives ERROR_INVALID_OWNER). A DACL becomes the mode: an allow entry
// for LocalSystem grants to the owner class when the owner is root, one for BUILTIN
// Administrators to the group class when the group is root (and to the owner class like
// LocalSystem), one for the owner's or group's own SID to that class, one for Everyone or
// BUILTIN Users to everyone; generic all is read, write and execute. Inheritance flags and
// the protected bit have nothing to map to and are accepted. Entries of other types give
// ERROR_INVALID_PARAMETER.
std::uint32_t set_named_security_info(std::u16string_view path, std::uint32_t info, const ObjectSecurity& sec);

// Test hook: while alive, the security queries answer `sec` for the file at `path` (the
// file itself, wherever it is reached from) instead of its owner and mode.
class ScopedObjectSecurity {
public:
    ScopedObjectSecurity(const std::filesystem::path& path, ObjectSecurity sec);
    ~ScopedObjectSecurity();
    ScopedObjectSecurity(const ScopedObjectSecurity&) = delete;
    ScopedObjectSecurity& operator=(const ScopedObjectSecurity&) = delete;

private:
    std::uint64_t dev_ = 0;
    std::uint64_t ino_ = 0;
};

// The SIDs that stand for a Unix user and group (see the top of this section).
SidBytes sid_of_uid(AccountId uid);
SidBytes sid_of_gid(AccountId gid);

// Test hook: while alive, the files and processes of `uid` count as LocalSystem's too, so
// a test that cannot run as root can still stand in for a trusted service.
class ScopedLocalSystemUid {
public:
    explicit ScopedLocalSystemUid(AccountId uid);
    ~ScopedLocalSystemUid();
    ScopedLocalSystemUid(const ScopedLocalSystemUid&) = delete;
    ScopedLocalSystemUid& operator=(const ScopedLocalSystemUid&) = delete;
};

// A SID from its text form, for callers that hold a known constant (an invalid text gives
// an empty buffer, which no SID equals).
SidBytes sid_from_string(std::string_view text);

}  // namespace nolt::platform
