// The token model's privileges: what a thread's credentials make of SeRestorePrivilege,
// which the service's console mode enables to name LocalSystem the pipe's owner.
#include "platform/token.hpp"

#include "platform/security_descriptor.hpp"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace nolt::platform {
namespace {

bool has_cap_chown() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    return ::syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << CAP_CHOWN)) != 0;
}

// Credentials are per thread here: a thread that drops CAP_CHOWN is a token without it.
std::uint32_t adjust_restore_without_cap_chown() {
    std::uint32_t code = 1;
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        data[0].effective &= ~(1u << CAP_CHOWN);
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        auto token = open_process_token(current_process_id());
        auto luid = lookup_privilege_value(u"SeRestorePrivilege");
        ASSERT_TRUE(token.ok() && luid.ok());
        code = adjust_token_privileges(*token, *luid);
    }).join();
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
