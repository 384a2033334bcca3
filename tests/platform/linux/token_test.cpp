// The token model's privileges: what a thread's credentials make of SeRestorePrivilege,
// which the service's console mode enables to name LocalSystem the pipe's owner.
#include "platform/token.hpp"

#include "platform/security_descriptor.hpp"

#include "support/linux/cap_chown.hpp"

#include <gtest/gtest.h>

namespace nolt::platform {
namespace {

using nolt::testing::has_cap_chown;

std::uint32_t adjust_restore_without_cap_chown() {
    std::uint32_t code = 1;
    nolt::testing::without_cap_chown([&] {
        auto token = open_process_token(current_process_id());
        auto luid = lookup_privilege_value(u"SeRestorePrivilege");
        ASSERT_TRUE(token.ok() && luid.ok());
        code = adjust_token_privileges(*token, *luid);
    });
    return code;
}

TEST(TokenModel, RestorePrivilegeIsHeldWithCapChown) {
    auto luid = lookup_privilege_value(u"SeRestorePrivilege");
    ASSERT_TRUE(luid.ok());
    EXPECT_EQ(*luid, (Luid{18, 0}));  // SE_RESTORE_PRIVILEGE, as Windows numbers it
    auto token = open_process_token(current_process_id());
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(adjust_token_privileges(*token, *luid), has_cap_chown() ? 0u : kErrorNotAllAssigned);
    EXPECT_EQ(adjust_restore_without_cap_chown(), kErrorNotAllAssigned);
}

}  // namespace
}  // namespace nolt::platform
