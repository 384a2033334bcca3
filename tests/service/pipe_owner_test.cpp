// What the console mode asks of its own token before it creates the pipe, whose owner is
// LocalSystem: nothing as LocalSystem, SeRestorePrivilege enabled otherwise.
#include "service/pipe_server_fixture.hpp"
#include "service/service.hpp"

#include "platform/security_descriptor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nolt::service {
namespace {

using testing::PipeServer;

TEST(PipeOwner, EnablesTheRestorePrivilegeUnlessLocalSystem) {
    struct Case {
        const char* what;
        Result<bool> local_system;
        std::uint32_t enable;  // what enabling answers
        int enables;           // how often it is asked
        const char* error;     // nullptr: allowed
    };
    const std::string denied =
        "cannot enable SeRestorePrivilege: " + platform::SystemError{platform::kErrorAccessDenied}.text();
    const Case cases[] = {
        {"LocalSystem", true, platform::kErrorNotAllAssigned, 0, nullptr},
        {"an elevated administrator", false, 0, 1, nullptr},
        {"a token without the privilege", false, platform::kErrorNotAllAssigned, 1,
         "the console mode needs an elevated administrator (SeRestorePrivilege, to make LocalSystem the owner of the "
         "control pipe)"},
        {"a token that cannot be adjusted", false, platform::kErrorAccessDenied, 1, denied.c_str()},
        {"a token that cannot be read", fail(Error("GetTokenInformation(TokenUser) failed")), 0, 0,
         "GetTokenInformation(TokenUser) failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int enables = 0;
        PipeOwnerOps ops;
        ops.is_local_system = [&] { return c.local_system; };
        ops.enable_restore_privilege = [&] {
            ++enables;
            return c.enable;
        };
        const auto allowed = allow_local_system_owner(ops);
        EXPECT_EQ(enables, c.enables);
        if (c.error) {
            ASSERT_FALSE(allowed.ok());
            EXPECT_EQ(allowed.error().format_chain(), c.error);
        } else {
            EXPECT_TRUE(allowed.ok()) << allowed.error().format_chain();
        }
    }
}

// This process's own token: as root (LocalSystem on Linux) nothing is enabled; under Wine,
// whose user is an elevated administrator and not LocalSystem, the privilege is, and the
// pipe is then made with LocalSystem as its owner.
TEST_F(PipeServer, ThisProcessMayMakeLocalSystemThePipesOwner) {
    const auto ops = production_pipe_owner_ops();
    const auto local_system = ops.is_local_system();
    ASSERT_TRUE(local_system.ok()) << local_system.error().format_chain();
    if (!*local_system && ops.enable_restore_privilege() == platform::kErrorNotAllAssigned)
        GTEST_SKIP() << "neither LocalSystem nor an elevated administrator";
    const auto allowed = allow_local_system_owner(ops);
    ASSERT_TRUE(allowed.ok()) << allowed.error().format_chain();
    auto pipe = create_control_pipe();
    EXPECT_TRUE(pipe.ok()) << pipe.error().format_chain();
}

}  // namespace
}  // namespace nolt::service
