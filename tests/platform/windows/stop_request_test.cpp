// The console events that are the one stop request here, and their names in the log.
#include "platform/stop_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include <windows.h>

namespace nolt::platform {
namespace {

TEST(StopRequestWindows, CtrlCCtrlBreakAndClosingTheConsole) {
    const auto kinds = stop_request_kinds();
    ASSERT_EQ(kinds.size(), 3u);
    const std::pair<int, std::string> expected[] = {
        {CTRL_C_EVENT, "Ctrl+C"}, {CTRL_BREAK_EVENT, "Ctrl+Break"}, {CTRL_CLOSE_EVENT, "console close"}};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(kinds[i].code, expected[i].first);
        EXPECT_EQ(kinds[i].name, expected[i].second);
    }
}

// After a release with nothing held, a request is the system's again: the handler answers
// FALSE. Taking Ctrl+C back is a call Wine has too (its effect, a console that started the
// program with Ctrl+C ignored, only Windows shows).
TEST(StopRequestWindows, AReleaseLeavesRequestsToTheSystem) {
    take_back_ctrl_c();
    hold_stop_requests();
    release_stop_requests();
    for (const auto& kind : stop_request_kinds()) EXPECT_FALSE(send_stop_request(kind)) << kind.name;
    restore_stop_request_defaults();
}

}  // namespace
}  // namespace nolt::platform
