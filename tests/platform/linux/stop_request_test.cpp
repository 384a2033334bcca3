// The signals that are the one stop request here, and their names in the log.
#include "platform/stop_request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <optional>
#include <string>

namespace nolt::platform {
namespace {

TEST(StopRequestLinux, CtrlCAServiceStopAndAClosedTerminal) {
    const auto kinds = stop_request_kinds();
    ASSERT_EQ(kinds.size(), 3u);
    const std::pair<int, std::string> expected[] = {
        {SIGINT, "Ctrl+C"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP (terminal closed)"}};
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(kinds[i].code, expected[i].first);
        EXPECT_EQ(kinds[i].name, expected[i].second);
    }
}

// A program a script starts in the background begins with SIGINT (and SIGQUIT) ignored:
// listening takes each signal back from there, so a request is heard, not discarded.
TEST(StopRequestLinux, AnIgnoredSignalIsTakenBack) {
    for (const auto& kind : stop_request_kinds()) {
        SCOPED_TRACE(kind.name);
        std::signal(kind.code, SIG_IGN);
        asio::io_context io;
        auto listener = StopRequestListener::install(io.get_executor());
        ASSERT_TRUE(listener.ok()) << listener.error().one_line();
        send_stop_request(kind);
        std::optional<std::pair<ErrorCode, const StopRequestKind*>> got;
        asio::co_spawn(io, (*listener)->wait(), [&](std::exception_ptr, auto w) { got = w; });
        for (int i = 0; i < 2000 && !got; ++i) {
            io.restart();
            io.run_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(got) << "the request was discarded";
        EXPECT_EQ(got->second, &kind);
    }
    restore_stop_request_defaults();
}

}  // namespace
}  // namespace nolt::platform
