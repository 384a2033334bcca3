/*
 * Decides whether files and folders are under the control of trusted accounts, by comparing their
 * owner and access list with a set of SIDs. Callers first build the set, SYSTEM and Administrators
 * with or without the installer account, and pass it to the checks. The full checks read owner and
 * access list and share one judging function; the owner-only checks answer yes or no and keep
 * errors for an owner that cannot be read. Other helpers refuse paths that run through reparse
 * points, choose the owner for new objects and enable the take-ownership privilege.
 */
#include "client/windows/sec.hpp"

#include "platform/file_attributes.hpp"
#include "platform/platform.hpp"
#include "platform/token.hpp"
#include "common/untrusted.hpp"

#include <fmt/format.h>

namespace nolt::windows {

namespace {

// These types also grant access, but their layout differs from the plain allow entry: object
// entries may hold GUIDs before the SID, and callback entries carry extra data after it. The
// access list check refuses them instead of reading them.
constexpr std::uint8_t kAceTypeObjectAllowed = platform::kAccessAllowedObjectAceType;
constexpr std::uint8_t kAceTypeCallbackAllowed = platform::kAccessAllowedCallbackAceType;
constexpr std::uint8_t kAceTypeCallbackObjectAllowed = platform::kAccessAllowedCallbackObjectAceType;

}  // namespace

Error system_error(std::uint32_t code) { return Error(platform::SystemError{code}.text()); }

// The message text is looked up from the HRESULT form, while the context keeps the plain number:
// code 5 becomes 0x80070005 for the text and is shown as "Win32 error 5".
Status check_win32(std::uint32_t code, std::string_view name) {
    if (code == 0) return {};
    return fail(system_error(platform::hresult_from_win32(code)).context(fmt::format("{} failed (Win32 error {})", name, code)));
}

// The terminator counts towards size(), so the buffer is also terminated for a reader that goes by
// its length.
std::u16string to_wide_nul(const std::filesystem::path& path) {
    std::u16string wide = platform::path_to_wide(path);
    wide.push_back(u'\0');
    return wide;
}

// Asks twice: an empty buffer yields the needed size, then a buffer of that size is filled. A size
// still at zero means the first call failed for some other reason.
Result<Sid> well_known_sid(std::uint32_t type) {
    std::uint32_t size = 0;
    (void)platform::create_well_known_sid(type, {}, size);  // asks for the size; its failure is expected
    if (size == 0) return fail(make_error("CreateWellKnownSid did not report a size for SID type {}", type));
    Sid sid(size, 0);
    if (const auto code = platform::create_well_known_sid(type, sid, size); code != 0)
        return fail(system_error(code).context("CreateWellKnownSid failed"));
    return sid;
}

// Both SIDs must be made or the whole call fails, so callers do not get a partial set that would
// misjudge one of the accounts.
Result<TrustedSet> trusted_principals() {
    NOLT_TRY(auto system, well_known_sid(platform::kWinLocalSystemSid));
    NOLT_TRY(auto admins, well_known_sid(platform::kWinBuiltinAdministratorsSid));
    return TrustedSet{std::move(system), std::move(admins)};
}

Result<TrustedSet> trusted_principals_with_installer() {
    NOLT_TRY(auto set, trusted_principals());
    auto converted = platform::convert_string_sid_to_sid(platform::widen_path(kTrustedInstallerSid));
    if (!converted)
        return fail(Error(converted.error().text()).context(fmt::format("failed to convert SID '{}'", kTrustedInstallerSid)));
    // Goes through copy_sid, which validates the converted bytes and trims them to the length of
    // the SID.
    NOLT_TRY(auto installer, copy_sid(*converted));
    set.push_back(std::move(installer));
    return set;
}

Result<bool> runs_as_local_system() {
    auto token = platform::open_process_token(platform::current_process_id());
    if (!token) return fail(Error(token.error().text()).context("OpenProcessToken failed"));
    std::uint32_t needed = 0;
    (void)platform::get_token_user(*token, {}, needed);  // asks for the size; its failure is expected
    Sid user(needed, 0);
    // When the size query left zero there is no buffer to fill, so the second call is skipped and
    // reported as an insufficient buffer.
    if (const auto code = needed == 0 ? platform::kErrorInsufficientBuffer : platform::get_token_user(*token, user, needed))
        return fail(system_error(code).context("GetTokenInformation(TokenUser) failed"));
    NOLT_TRY(auto system, well_known_sid(platform::kWinLocalSystemSid));
    return platform::equal_sid(user, system);
}

// Both possible answers are members of trusted_principals, so an object created with this owner
// passes the owner check. Whatever account is not SYSTEM gets Administrators; whether the process
// may assign that owner is not tested here.
Result<Sid> owner_to_name() {
    NOLT_TRY(bool system, runs_as_local_system());
    return well_known_sid(system ? platform::kWinLocalSystemSid : platform::kWinBuiltinAdministratorsSid);
}

// Meant for messages: a SID that cannot be converted gives a placeholder text, so building an
// error cannot itself fail.
std::string sid_to_string(std::span<const std::uint8_t> sid) {
    auto text = platform::convert_sid_to_string_sid(sid);
    if (!text) return "(unprintable SID)";
    return platform::utf16_to_utf8(*text).value_or("(unprintable SID)");
}

Result<Sid> copy_sid(std::span<const std::uint8_t> sid) {
    if (!platform::is_valid_sid(sid)) return fail(Error("invalid SID"));
    // A SID is 8 fixed bytes plus 4 for each subauthority, whose count is in byte 1. S-1-5-32-544
    // has two, so 8 + 4 * 2 = 16 bytes are copied and anything after them in the buffer is left
    // out. The validity check must come first, as this trusts the count.
    return Sid(sid.begin(), sid.begin() + 8 + 4 * std::size_t{sid[1]});
}

bool sid_in_set(std::span<const std::uint8_t> sid, const TrustedSet& trusted) {
    for (const auto& member : trusted)
        if (platform::equal_sid(sid, member)) return true;
    return false;
}

namespace {

// The owner and the access list of an object as a query gave them, judged; `shown` names it.
Status check_trusted_security(const std::string& shown, const platform::ObjectSecurity& sec, const TrustedSet& trusted) {
    if (!sec.owner) return fail(make_error("{} has no owner SID", shown));
    // The owner is judged before the entries because an owner can normally rewrite the access
    // list, whatever it says now.
    if (!sid_in_set(*sec.owner, trusted))
        return fail(make_error("{} is owned by untrusted principal {}", shown, sid_to_string(*sec.owner)));
    // A missing list and an empty one are opposites: the missing one lets everyone in, while an
    // empty one grants nothing, so the loop below has no entries to refuse and the check passes.
    if (!sec.dacl) return fail(make_error("{} has no DACL (grants full access to everyone)", shown));
    NOLT_TRY(const auto creator_owner, well_known_sid(platform::kWinCreatorOwnerSid));
    NOLT_TRY(const auto creator_group, well_known_sid(platform::kWinCreatorGroupSid));
    const auto count = static_cast<std::uint32_t>(sec.dacl->aces.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        auto ace = platform::get_ace(*sec.dacl, i);
        if (!ace) return fail(Error(ace.error().text()).context("GetAce failed"));
        const auto type = (*ace)->type;
        // Has to stand before the skip of other types below, which would pass these over as if
        // they granted nothing.
        if (type == kAceTypeObjectAllowed || type == kAceTypeCallbackAllowed || type == kAceTypeCallbackObjectAllowed)
            return fail(make_error("{} has an allow-type ACE of uninspected layout (type {})", shown, type));
        // Deny, audit, label and the other types grant nothing; a deny never excuses an allow.
        if (type != platform::kAccessAllowedAceType) continue;
        // Entries without a write right are ignored whoever they name, so an object that everyone
        // may read can still pass.
        if (((*ace)->mask & kWriteRights) == 0) continue;
        const auto& sid = (*ace)->sid;
        if (!platform::is_valid_sid(sid)) return fail(make_error("{} has an ACE with an invalid SID", shown));
        // Creator Owner and Creator Group are placeholders that Windows replaces with real
        // accounts when a child inherits the entry, so they name no account that could write here.
        if (platform::equal_sid(sid, creator_owner) || platform::equal_sid(sid, creator_group)) continue;
        if (sid_in_set(sid, trusted)) continue;
        return fail(make_error("{} grants write access to untrusted principal {}", shown, sid_to_string(sid)));
    }
    return {};
}

constexpr std::uint32_t kOwnerAndDacl = platform::kOwnerSecurityInformation | platform::kDaclSecurityInformation;

}  // namespace

Status check_trusted_acl(const std::filesystem::path& path, const TrustedSet& trusted) {
    platform::ObjectSecurity sec;
    // The temporary wide string lives until the end of the full expression, so the pointer stays
    // valid during the call.
    const auto code = platform::get_named_security_info(to_wide_nul(path).c_str(), kOwnerAndDacl, sec);
    NOLT_TRY_VOID(check_win32(code, "GetNamedSecurityInfoW"));
    return check_trusted_security(escape_untrusted_path(path), sec, trusted);
}

// Queries the Folder object itself instead of looking its path up by name; the path serves only
// for the messages.
Status check_trusted_acl(const platform::Folder& folder, const TrustedSet& trusted) {
    platform::ObjectSecurity sec;
    NOLT_TRY_VOID(check_win32(folder.security(kOwnerAndDacl, sec), "GetSecurityInfo"));
    return check_trusted_security(escape_untrusted_path(folder.path()), sec, trusted);
}

// An untrusted owner is the value false, not an error, so callers must look at both the result and
// its value. The access list is not read.
Result<bool> folder_owner_is_trusted(const platform::Folder& folder, const TrustedSet& trusted) {
    platform::ObjectSecurity sec;
    NOLT_TRY_VOID(check_win32(folder.security(platform::kOwnerSecurityInformation, sec), "GetSecurityInfo"));
    if (!sec.owner) return fail(make_error("{} has no owner SID", untrusted_path(folder.path())));
    return sid_in_set(*sec.owner, trusted);
}

Result<bool> path_owner_is_trusted(const std::filesystem::path& path, const TrustedSet& trusted) {
    platform::ObjectSecurity sec;
    const auto code =
        platform::get_named_security_info(to_wide_nul(path).c_str(), platform::kOwnerSecurityInformation, sec);
    NOLT_TRY_VOID(check_win32(code, "GetNamedSecurityInfoW"));
    if (!sec.owner) return fail(make_error("{} has no owner SID", untrusted_path(path)));
    return sid_in_set(*sec.owner, trusted);
}

// Despite its name it returns whether the owner is in `trusted`, not the SID.
Result<bool> handle_owner_sid(int fd, const TrustedSet& trusted) {
    platform::ObjectSecurity sec;
    NOLT_TRY_VOID(check_win32(platform::get_security_info(fd, platform::kOwnerSecurityInformation, sec), "GetSecurityInfo"));
    if (!sec.owner) return fail(Error("object has no owner SID"));
    return sid_in_set(*sec.owner, trusted);
}

// A path whose attributes cannot be read, such as one that does not exist, is an error and not
// false.
Result<bool> is_reparse_point(const std::filesystem::path& path) {
    auto attributes = platform::get_file_attributes(to_wide_nul(path).c_str());
    if (!attributes)
        return fail(Error(attributes.error().text()).context(fmt::format("GetFileAttributesW failed for {}", untrusted_path(path))));
    return (*attributes & platform::kFileAttributeReparsePoint) != 0;
}

// Checks every prefix from the top down, because a junction in a parent folder redirects
// everything below it. For C:\a\b the drive and root are skipped, then C:\a and C:\a\b are
// examined. A prefix that cannot be examined fails the check, so the whole path must already
// exist.
Status reject_reparse_point(const std::filesystem::path& path) {
    std::filesystem::path built;
    for (const auto& element : path) {
        // A trailing separator adds an empty element, which names nothing new.
        if (element.empty()) continue;
        built /= element;
        if (built == built.root_path()) continue;  // a prefix or root alone is never examined
        auto reparse = is_reparse_point(built);
        if (!reparse)
            return fail(make_error("could not check {} for reparse points: {}", untrusted_path(built), reparse.error().one_line()));
        if (*reparse) return fail(make_error("{} is a reparse point/junction", untrusted_path(built)));
    }
    return {};
}

// Enabling works on a privilege the token already holds and cannot add one. It changes the token
// of the process, so the effect is not limited to the caller.
Status enable_take_ownership_privilege() {
    auto token = platform::open_process_token(platform::current_process_id());
    if (!token) return fail(Error(token.error().text()).context("OpenProcessToken failed"));
    auto luid = platform::lookup_privilege_value(u"SeTakeOwnershipPrivilege");
    if (!luid) return fail(Error(luid.error().text()).context("LookupPrivilegeValueW(SE_TAKE_OWNERSHIP_NAME) failed"));
    return check_win32(platform::adjust_token_privileges(*token, *luid), "AdjustTokenPrivileges(SE_TAKE_OWNERSHIP_NAME)");
}

}  // namespace nolt::windows
