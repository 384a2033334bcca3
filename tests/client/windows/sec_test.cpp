#include "client/windows/sec.hpp"

#include "platform/token.hpp"
#include "support/linux/cap_chown.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nolt::windows {
namespace {

namespace pf = platform;
using testing_support = nolt::tls::testing::TempDir;

Sid sid(std::string_view text) { return pf::sid_from_string(text); }
const Sid kSystem = sid("S-1-5-18");
const Sid kAdmins = sid("S-1-5-32-544");
const Sid kUsers = sid("S-1-5-32-545");
const Sid kEveryone = sid("S-1-1-0");
const Sid kCreatorOwner = sid("S-1-3-0");

TEST(Sids, WellKnownSetsAreTheRealBytes) {
    auto plain = trusted_principals();
    ASSERT_TRUE(plain.ok());
    ASSERT_EQ(plain->size(), 2u);
    EXPECT_EQ((*plain)[0], (Sid{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}));
    EXPECT_EQ(sid_to_string((*plain)[1]), "S-1-5-32-544");
    auto with = trusted_principals_with_installer();
    ASSERT_TRUE(with.ok());
    ASSERT_EQ(with->size(), 3u);
    EXPECT_EQ(sid_to_string((*with)[2]), kTrustedInstallerSid);
    EXPECT_EQ((*with)[2].size(), 8u + 4 * 6);
    EXPECT_TRUE(sid_in_set(kAdmins, *with));
    EXPECT_FALSE(sid_in_set(kUsers, *with));

    EXPECT_EQ(sid_to_string(Sid{1, 2, 0}), "(unprintable SID)");
    EXPECT_EQ(copy_sid(Sid{2, 0, 0, 0, 0, 0, 0, 5}).error().message(), "invalid SID");
    // A SID in a larger buffer is the SID alone.
    Sid padded = kSystem;
    padded.resize(16, 0xEE);
    EXPECT_EQ(*copy_sid(padded), kSystem);
    EXPECT_TRUE(sid_in_set(padded, *plain));
    EXPECT_EQ(well_known_sid(9999).error().message(), "CreateWellKnownSid did not report a size for SID type 9999");
}

TEST(Win32, CheckNamesTheCallAndCode) {
    EXPECT_TRUE(check_win32(0, "GetBestRoute2").ok());
    auto denied = check_win32(5, "GetSecurityInfo");
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().chain(),
              (std::vector<std::string>{"GetSecurityInfo failed (Win32 error 5)", "Access is denied. (0x80070005)"}));
    EXPECT_EQ(to_wide_nul("C:\\x"), std::u16string(u"C:\\x\0", 5));
}

// One ACL case: the descriptor a folder shows and the check's verdict.
struct AclCase {
    const char* name;
    std::optional<Sid> owner;
    std::optional<pf::Acl> dacl;
    std::string error;  // empty: passes; "{}" stands for the path
};

pf::Ace allow(const Sid& who, std::uint32_t mask, std::uint8_t type = pf::kAccessAllowedAceType) {
    return {type, 0, mask, who};
}

TEST(TrustedAcl, EntryTypesAndPrincipals) {
    constexpr std::uint32_t kReadExecute = pf::kFileGenericRead | pf::kFileGenericExecute;
    const pf::Acl typical{{allow(kSystem, pf::kGenericAll), allow(kAdmins, pf::kGenericAll), allow(kUsers, kReadExecute)}};
    auto with = [&](pf::Ace extra) {
        auto acl = typical;
        acl.aces.push_back(std::move(extra));
        return acl;
    };
    const AclCase cases[] = {
        {"typical", kSystem, typical, ""},
        {"admins own", kAdmins, typical, ""},
        {"users may write", kSystem, with(allow(kUsers, pf::kFileWriteData)),
         "{} grants write access to untrusted principal S-1-5-32-545"},
        {"creator owner", kSystem, with(allow(kCreatorOwner, pf::kGenericAll)), ""},
        {"deny everyone skipped", kSystem, with(allow(kEveryone, pf::kGenericAll, pf::kAccessDeniedAceType)), ""},
        {"deny does not excuse",
         kSystem,
         pf::Acl{{allow(kUsers, pf::kGenericAll, pf::kAccessDeniedAceType), allow(kUsers, 0x40000000)}},
         "{} grants write access to untrusted principal S-1-5-32-545"},
        {"audit skipped", kSystem, with(allow(kUsers, pf::kGenericAll, pf::kSystemAuditAceType)), ""},
        {"label skipped", kSystem, with(allow(kUsers, pf::kGenericAll, pf::kSystemMandatoryLabelAceType)), ""},
        {"compound skipped", kSystem, with(allow(kUsers, pf::kGenericAll, pf::kAccessAllowedCompoundAceType)), ""},
        {"object allow without write", kSystem, with(allow(kUsers, pf::kFileGenericRead, pf::kAccessAllowedObjectAceType)),
         "{} has an allow-type ACE of uninspected layout (type 5)"},
        {"callback allow", kSystem, with(allow(kUsers, 0, pf::kAccessAllowedCallbackAceType)),
         "{} has an allow-type ACE of uninspected layout (type 9)"},
        {"callback object allow", kSystem, with(allow(kUsers, 0, pf::kAccessAllowedCallbackObjectAceType)),
         "{} has an allow-type ACE of uninspected layout (type 11)"},
        {"read only rights pass any SID", kSystem, with(allow(Sid{9}, 0x80000000 | 0x100000 | 0x20000 | 0x2000000)), ""},
        {"invalid SID with write", kSystem, with(allow(Sid{1, 5, 0}, 0x10)), "{} has an ACE with an invalid SID"},
        {"each write bit counts", kSystem, with(allow(kEveryone, 0x80000)),
         "{} grants write access to untrusted principal S-1-1-0"},
        {"user owner", sid("S-1-5-21-1-2-3-1001"), typical, "{} is owned by untrusted principal S-1-5-21-1-2-3-1001"},
        {"no owner", std::nullopt, typical, "{} has no owner SID"},
        {"null DACL", kSystem, std::nullopt, "{} has no DACL (grants full access to everyone)"},
        {"empty DACL", kSystem, pf::Acl{}, ""},
    };
    testing_support dir;
    const auto folder = dir.path() / "guarded";
    std::filesystem::create_directory(folder);
    auto trusted = trusted_principals();
    ASSERT_TRUE(trusted.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pf::ScopedObjectSecurity hook(folder, {c.owner, std::nullopt, c.dacl});
        auto verdict = check_trusted_acl(folder, *trusted);
        if (c.error.empty()) {
            EXPECT_TRUE(verdict.ok()) << verdict.error().format_chain();
        } else {
            ASSERT_FALSE(verdict.ok());
            EXPECT_EQ(verdict.error().chain(),
                      std::vector<std::string>{fmt::format(fmt::runtime(c.error), folder.string())});
        }
    }
    // Every write bit of the mask counts, and none of the others does.
    for (int bit = 0; bit < 32; ++bit) {
        const std::uint32_t mask = 1u << bit;
        pf::ScopedObjectSecurity hook(folder, {kSystem, std::nullopt, pf::Acl{{allow(kUsers, mask)}}});
        EXPECT_EQ(!check_trusted_acl(folder, *trusted).ok(), (mask & 0x500D0156) != 0) << std::hex << mask;
    }
}

TEST(TrustedAcl, OwnerAndModeOfRealFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    testing_support dir;
    const auto folder = dir.path() / "state";
    std::filesystem::create_directory(folder);
    auto trusted = trusted_principals();
    ASSERT_TRUE(trusted.ok());
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_TRUE(check_trusted_acl(folder, *trusted).ok());
    EXPECT_TRUE(*path_owner_is_trusted(folder, *trusted));
    ASSERT_EQ(::chmod(folder.c_str(), 0757), 0);
    EXPECT_EQ(check_trusted_acl(folder, *trusted).error().message(),
              folder.string() + " grants write access to untrusted principal S-1-5-32-545");
    ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    ASSERT_EQ(::chown(folder.c_str(), 0, 1234), 0);
    EXPECT_EQ(check_trusted_acl(folder, *trusted).error().message(),
              folder.string() + " grants write access to untrusted principal S-1-22-2-1234");
    ASSERT_EQ(::chown(folder.c_str(), 4321, 0), 0);
    EXPECT_EQ(check_trusted_acl(folder, *trusted).error().message(),
              folder.string() + " is owned by untrusted principal S-1-22-1-4321");
    EXPECT_FALSE(*path_owner_is_trusted(folder, *trusted));

    const auto file = dir.write("route_state.json", "{}");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(*handle_owner_sid(fd, *trusted));
    ASSERT_EQ(::fchown(fd, 4321, 0), 0);
    EXPECT_FALSE(*handle_owner_sid(fd, *trusted));
    ::close(fd);
    EXPECT_EQ(handle_owner_sid(fd, *trusted).error().message(), "GetSecurityInfo failed (Win32 error 6)");

    auto missing = path_owner_is_trusted(dir.path() / "missing", *trusted);
    EXPECT_EQ(missing.error().message(), "GetNamedSecurityInfoW failed (Win32 error 2)");
}

TEST(ReparsePoints, EveryElementBelowTheRootIsExamined) {
    testing_support dir;
    const auto real = dir.path() / "real";
    std::filesystem::create_directories(real / "nolt");
    std::filesystem::create_directory_symlink(real, dir.path() / "link");
    EXPECT_TRUE(reject_reparse_point(real / "nolt").ok());
    EXPECT_TRUE(reject_reparse_point(real / "nolt" / "").ok());
    EXPECT_FALSE(*is_reparse_point(real));
    EXPECT_TRUE(*is_reparse_point(dir.path() / "link"));

    // The link is named, not what lies below it.
    auto through = reject_reparse_point(dir.path() / "link" / "nolt");
    ASSERT_FALSE(through.ok());
    EXPECT_EQ(through.error().chain(), std::vector<std::string>{(dir.path() / "link").string() + " is a reparse point/junction"});
    // A link as the last element, even to a file.
    std::filesystem::create_symlink(real / "nolt", real / "nolt" / "self");
    EXPECT_EQ(reject_reparse_point(real / "nolt" / "self").error().message(),
              (real / "nolt" / "self").string() + " is a reparse point/junction");

    auto missing = reject_reparse_point(real / "gone");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain(),
              std::vector<std::string>{"could not check " + (real / "gone").string() + " for reparse points: GetFileAttributesW failed for " +
                                       (real / "gone").string() + ": The system cannot find the file specified. (os error 2)"});

    // A relative path is examined element by element from the current folder, dots included.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(reject_reparse_point("real/../link/nolt").error().message(), "real/../link is a reparse point/junction");
    EXPECT_TRUE(reject_reparse_point("real/./nolt").ok());
    std::filesystem::current_path(cwd);
}

TEST(TakeOwnership, NeedsThePrivilege) {
    if (::geteuid() == 0) {
        EXPECT_TRUE(enable_take_ownership_privilege().ok());
    }
    Status without;
    nolt::testing::without_cap_chown([&] { without = enable_take_ownership_privilege(); });
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.error().chain(),
              (std::vector<std::string>{"AdjustTokenPrivileges(SE_TAKE_OWNERSHIP_NAME) failed (Win32 error 1300)",
                                        "Not all privileges or groups referenced are assigned to the caller. (0x80070514)"}));
}

TEST(SecurityModel, ProtectedAdminListBecomesAPrivateFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    testing_support dir;
    const auto folder = dir.path() / "nolt";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const pf::ObjectSecurity secure{kSystem, kAdmins, pf::Acl{{allow(kSystem, pf::kGenericAll), allow(kAdmins, pf::kGenericAll)}}};
    ASSERT_EQ(pf::set_named_security_info(to_wide_nul(folder).c_str(),
                                          pf::kOwnerSecurityInformation | pf::kGroupSecurityInformation |
                                              pf::kDaclSecurityInformation | pf::kProtectedDaclSecurityInformation,
                                          secure),
              0u);
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    auto trusted = trusted_principals();
    EXPECT_TRUE(check_trusted_acl(folder, *trusted).ok());
    EXPECT_EQ(pf::set_named_security_info(to_wide_nul(folder).c_str(), pf::kOwnerSecurityInformation, {kUsers, {}, {}}),
              pf::kErrorInvalidOwner);
}

}  // namespace
}  // namespace nolt::windows
