// Owners and access lists on Windows, set and read back through the system.
#include "platform/security_descriptor.hpp"

#include "platform/windows/object_security.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

namespace nolt::platform {
namespace {

const SidBytes kSystem = sid_from_string("S-1-5-18");
const SidBytes kAdmins = sid_from_string("S-1-5-32-544");
const SidBytes kWorld = sid_from_string("S-1-1-0");
constexpr std::uint8_t kFilesAndFolders = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

std::u16string text(const std::filesystem::path& p) { return path_to_wide(p); }

// An entry laid out byte by byte: header, mask, for the object layout its flags and the
// GUIDs they announce, the SID, then any data the entry carries after it.
bool add_raw_ace(ACL* acl, std::uint8_t type, std::uint8_t flags, DWORD mask, const SidBytes& sid,
                 std::optional<std::pair<const GUID*, const GUID*>> object = std::nullopt,
                 std::vector<std::uint8_t> trailing = {}) {
    std::vector<std::uint8_t> ace(sizeof(ACE_HEADER));
    auto put = [&](const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        ace.insert(ace.end(), b, b + n);
    };
    put(&mask, sizeof mask);
    if (object) {
        const auto [object_type, inherited] = *object;
        const DWORD present =
            (object_type ? ACE_OBJECT_TYPE_PRESENT : 0) | (inherited ? ACE_INHERITED_OBJECT_TYPE_PRESENT : 0);
        put(&present, sizeof present);
        if (object_type) put(object_type, sizeof *object_type);
        if (inherited) put(inherited, sizeof *inherited);
    }
    put(sid.data(), sid.size());
    ace.insert(ace.end(), trailing.begin(), trailing.end());
    ACE_HEADER header{type, flags, static_cast<WORD>(ace.size())};
    std::memcpy(ace.data(), &header, sizeof header);
    return ::AddAce(acl, ACL_REVISION_DS, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size()));
}

// Entries of both layouts, read field by field: the common one and the object one, whose
// flags say which GUIDs come before the SID.
TEST(ObjectSecurity, AccessListEntriesFieldByField) {
    // Built by hand: Wine's SDDL reader and its AddAccessAllowedObjectAce know no object entries.
    GUID type{0xbf967aba, 0x0de6, 0x11d0, {0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
    GUID inherited{0xbf967a86, 0x0de6, 0x11d0, {0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
    SidBytes system = kSystem, admins = kAdmins, world = kWorld;
    alignas(DWORD) std::uint8_t acl_bytes[512] = {};
    auto* acl = reinterpret_cast<ACL*>(acl_bytes);
    ASSERT_TRUE(::InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION_DS));
    ASSERT_TRUE(::AddAccessAllowedAceEx(acl, ACL_REVISION_DS, kFilesAndFolders, GENERIC_ALL, system.data()));
    ASSERT_TRUE(::AddAccessDeniedAceEx(acl, ACL_REVISION_DS, 0, 0x1, world.data()));
    const auto object = kAccessAllowedObjectAceType;
    ASSERT_TRUE(add_raw_ace(acl, object, CONTAINER_INHERIT_ACE, 0x10, admins, std::pair{&type, nullptr}));
    ASSERT_TRUE(add_raw_ace(acl, object, 0, 0x20, system, std::pair{&type, &inherited}));
    ASSERT_TRUE(add_raw_ace(acl, object, 0, 0x40, world, std::pair{nullptr, nullptr}));
    // A condition after the SID, as callback entries carry.
    ASSERT_TRUE(add_raw_ace(acl, kAccessAllowedCallbackAceType, 0, 0x80, admins, std::nullopt, {'a', 'r', 't', 'x'}));
    const Ace want[] = {
        {kAccessAllowedAceType, kFilesAndFolders, kGenericAll, kSystem},
        {kAccessDeniedAceType, 0, 0x1, kWorld},
        {kAccessAllowedObjectAceType, CONTAINER_INHERIT_ACE, 0x10, kAdmins},
        {kAccessAllowedObjectAceType, 0, 0x20, kSystem},
        {kAccessAllowedObjectAceType, 0, 0x40, kWorld},
        {kAccessAllowedCallbackAceType, 0, 0x80, kAdmins},
    };
    const auto got = win32::acl_entries(acl);
    ASSERT_EQ(got.aces.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got.aces[i].type, want[i].type);
        EXPECT_EQ(got.aces[i].flags, want[i].flags);
        EXPECT_EQ(got.aces[i].mask, want[i].mask);
        EXPECT_EQ(got.aces[i].sid, want[i].sid);
    }
}

// A kernel object's owner, group and list as the system keeps them.
TEST(ObjectSecurity, AKernelObjectsOwnerGroupAndList) {
    SidBytes system = kSystem, admins = kAdmins, world = kWorld;
    alignas(DWORD) std::uint8_t acl_bytes[256] = {};
    auto* acl = reinterpret_cast<ACL*>(acl_bytes);
    ASSERT_TRUE(::InitializeAcl(acl, sizeof acl_bytes, ACL_REVISION));
    ASSERT_TRUE(::AddAccessAllowedAceEx(acl, ACL_REVISION, 0, EVENT_ALL_ACCESS, system.data()));
    ASSERT_TRUE(::AddAccessDeniedAceEx(acl, ACL_REVISION, 0, 0x1, world.data()));
    SECURITY_DESCRIPTOR sd{};
    ASSERT_TRUE(::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(::SetSecurityDescriptorOwner(&sd, admins.data(), FALSE));
    ASSERT_TRUE(::SetSecurityDescriptorGroup(&sd, system.data(), FALSE));
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &sd, FALSE};
    const HANDLE event = ::CreateEventW(&attributes, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    struct Case {
        std::uint32_t info;
        bool owner, group, dacl;
    };
    const Case cases[] = {
        {kOwnerSecurityInformation, true, false, false},
        {kGroupSecurityInformation | kDaclSecurityInformation, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        ObjectSecurity got;
        ASSERT_EQ(win32::object_security(event, SE_KERNEL_OBJECT, c.info, got), 0u);
        EXPECT_EQ(got.owner.has_value(), c.owner);
        EXPECT_EQ(got.group.has_value(), c.group);
        ASSERT_EQ(got.dacl.has_value(), c.dacl);
        if (c.owner) {
            EXPECT_EQ(*got.owner, kAdmins);
        }
        if (c.group) {
            EXPECT_EQ(*got.group, kSystem);
        }
        if (c.dacl) {
            ASSERT_EQ(got.dacl->aces.size(), 2u);
            EXPECT_EQ(got.dacl->aces[0].sid, kSystem);
            EXPECT_EQ(got.dacl->aces[1].type, kAccessDeniedAceType);
            EXPECT_EQ(got.dacl->aces[1].sid, kWorld);
        }
    }
    ::CloseHandle(event);
}

// Wine keeps no list a file is given (it shows one made from the file's mode), so here the
// list is only shown to be one the system accepts, and what comes back to be well formed.
TEST(FileSecurity, TheStateFolderListIsAcceptedAndAFilesSecurityReadsBack) {
    const auto dir = nolt::testing::make_scratch_dir("nolt-security");
    ObjectSecurity wanted;
    wanted.dacl = Acl{{{kAccessAllowedAceType, kFilesAndFolders, kGenericAll, kSystem},
                       {kAccessAllowedAceType, kFilesAndFolders, kGenericAll, kAdmins}}};
    EXPECT_EQ(set_named_security_info(text(dir), kDaclSecurityInformation | kProtectedDaclSecurityInformation, wanted),
              0u);
    ObjectSecurity admins;
    admins.owner = kAdmins;
    EXPECT_EQ(set_named_security_info(text(dir), kOwnerSecurityInformation, admins), 0u);

    const auto file = dir / "file";
    std::ofstream(file) << "x";
    ObjectSecurity by_name;
    ASSERT_EQ(get_named_security_info(text(file), kOwnerSecurityInformation | kDaclSecurityInformation, by_name), 0u);
    ASSERT_TRUE(by_name.owner.has_value());
    EXPECT_TRUE(is_valid_sid(*by_name.owner));
    ASSERT_TRUE(by_name.dacl.has_value());
    EXPECT_FALSE(by_name.dacl->aces.empty());
    for (const auto& ace : by_name.dacl->aces) EXPECT_TRUE(is_valid_sid(ace.sid));

    const int fd = ::_wopen(file.c_str(), _O_RDONLY);
    ASSERT_GE(fd, 0);
    ObjectSecurity by_fd;
    EXPECT_EQ(get_security_info(fd, kOwnerSecurityInformation, by_fd), 0u);
    ::_close(fd);
    ASSERT_TRUE(by_fd.owner.has_value());
    EXPECT_TRUE(equal_sid(*by_fd.owner, *by_name.owner));
    EXPECT_FALSE(by_fd.dacl.has_value());  // not asked for
    std::filesystem::remove_all(dir);
}

TEST(FileSecurity, RefusalsLeaveTheFileAsItWas) {
    const auto dir = nolt::testing::make_scratch_dir("nolt-security");
    ObjectSecurity before;
    ASSERT_EQ(get_named_security_info(text(dir), kDaclSecurityInformation, before), 0u);
    ASSERT_TRUE(before.dacl.has_value());

    struct Case {
        const char* what;
        Ace ace;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"an entry type the layer does not write", {kAccessAllowedObjectAceType, 0, kGenericAll, kSystem}, kErrorInvalidParameter},
        {"an entry whose SID is not one", {kAccessAllowedAceType, 0, kGenericAll, SidBytes{1, 9, 0}}, kErrorInvalidSid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ObjectSecurity sec;
        sec.dacl = Acl{{{kAccessAllowedAceType, 0, kGenericAll, kAdmins}, c.ace}};
        EXPECT_EQ(set_named_security_info(text(dir), kDaclSecurityInformation, sec), c.code);
        ObjectSecurity after;
        ASSERT_EQ(get_named_security_info(text(dir), kDaclSecurityInformation, after), 0u);
        ASSERT_TRUE(after.dacl.has_value());
        EXPECT_EQ(after.dacl->aces.size(), before.dacl->aces.size());
    }
    ObjectSecurity none;
    EXPECT_EQ(get_named_security_info(text(dir / "missing"), kOwnerSecurityInformation, none), kErrorFileNotFound);
    EXPECT_EQ(get_named_security_info(text(dir / "missing" / "below"), kOwnerSecurityInformation, none),
              kErrorPathNotFound);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nolt::platform
