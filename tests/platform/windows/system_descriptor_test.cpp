#include "platform/windows/system_descriptor.hpp"

#include "support/windows/dacl.hpp"

#include <gtest/gtest.h>
#include <sddl.h>

#include <string>

namespace nolt::platform {
namespace {

// The descriptors the programs pass come back as the very texts they were read from.
TEST(SystemDescriptor, ProgramsDescriptorsRoundTrip) {
    struct Case {
        const char* sddl;
        win32::Inheritance inheritance;
    };
    const Case cases[] = {
        {"O:SYD:(A;;GA;;;SY)(A;;GA;;;BA)", win32::Inheritance::None},
        {"D:P(A;;GA;;;SY)", win32::Inheritance::None},
        {"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", win32::Inheritance::FilesAndFolders},
        {"O:BAD:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", win32::Inheritance::FilesAndFolders},
        {"O:SYD:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", win32::Inheritance::FilesAndFolders},
        {"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)", win32::Inheritance::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        const auto sd = convert_string_security_descriptor(c.sddl, 1);
        ASSERT_TRUE(sd);
        EXPECT_EQ(win32::sddl_of(*sd, c.inheritance), c.sddl);
        win32::SystemDescriptor built;
        ASSERT_EQ(built.build(*sd, c.inheritance), 0u);
        const SECURITY_ATTRIBUTES attributes = built.attributes();
        EXPECT_EQ(attributes.nLength, 24u);
        EXPECT_FALSE(attributes.bInheritHandle);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(::GetSecurityDescriptorControl(attributes.lpSecurityDescriptor, &control, &revision));
        EXPECT_EQ((control & SE_DACL_PROTECTED) != 0, sd->protected_dacl);
        // The owner the create call is handed, or none (the token's default then).
        PSID owner = nullptr;
        BOOL owner_defaulted = FALSE;
        ASSERT_TRUE(::GetSecurityDescriptorOwner(built.get(), &owner, &owner_defaulted));
        if (sd->owner_system || sd->owner_admins) {
            ASSERT_NE(owner, nullptr);
            EXPECT_TRUE(::IsWellKnownSid(owner, sd->owner_system ? WinLocalSystemSid : WinBuiltinAdministratorsSid));
        } else {
            EXPECT_EQ(owner, nullptr);
        }
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(::GetSecurityDescriptorDacl(built.get(), &present, &dacl, &defaulted));
        ASSERT_TRUE(present && dacl);
        ASSERT_EQ(dacl->AceCount, sd->allow_system + sd->allow_admins + sd->allow_everyone);
        for (WORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            ASSERT_TRUE(::GetAce(dacl, i, &ace));
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            EXPECT_EQ(allowed->Header.AceFlags,
                      c.inheritance == win32::Inheritance::FilesAndFolders ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0);
            EXPECT_EQ(allowed->Mask, static_cast<DWORD>(GENERIC_ALL));
        }
    }
}

// An owner-only descriptor grants the running user alone, shielded from the folder's
// entries; a folder's passes down to what is made in it.
TEST(SystemDescriptor, OwnerOnlyGrantsTheUserAlone) {
    const std::wstring user = nolt::testing::user_sid();
    const struct {
        win32::Inheritance inheritance;
        std::wstring sddl;
    } cases[] = {
        {win32::Inheritance::None, L"D:P(A;;FA;;;" + user + L")"},
        {win32::Inheritance::FilesAndFolders, L"D:P(A;OICI;FA;;;" + user + L")"},
    };
    for (const auto& c : cases) {
        win32::SystemDescriptor built;
        ASSERT_EQ(built.build_owner_only(c.inheritance), 0u);
        win32::LocalPtr<LPWSTR> text;
        ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(built.attributes().lpSecurityDescriptor,
                                                                          SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                          &text.p, nullptr));
        EXPECT_EQ(std::wstring(text.p), c.sddl);
    }
}

}  // namespace
}  // namespace nolt::platform
