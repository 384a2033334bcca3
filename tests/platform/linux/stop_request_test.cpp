// The signals that are the one stop request here, and their names in the log.
#include "platform/stop_request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// A program that will not listen gives the requests back as they were before its hold (a
// signal its starter ignored stays ignored), and one held meanwhile then meets the
// system's action: ignored, or the default that ends the process.
TEST(StopRequestLinux, ReleaseGivesRequestsBackAsTheyWere) {
    std::signal(SIGHUP, SIG_IGN);
    hold_stop_requests();
    EXPECT_TRUE(send_stop_request(stop_request_kinds()[2]));
    release_stop_requests();
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    restore_stop_request_defaults();

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            hold_stop_requests();
            send_stop_request(stop_request_kinds()[1]);
            std::fputs("held\n", stderr);
            release_stop_requests();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "held");
}

}  // namespace
}  // namespace nolt::platform
