// Every way the system asks to stop reaches every listener as the same request, and a
// cancelled wait ends without one.
#include "platform/stop_request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>

namespace nolt::platform {
namespace {

using Waited = std::pair<ErrorCode, const StopRequestKind*>;

std::optional<Waited> wait_on(asio::io_context& io, StopRequestListener& listener) {
    std::optional<Waited> got;
    asio::co_spawn(io, listener.wait(), [&](std::exception_ptr, Waited w) { got = w; });
    for (int i = 0; i < 2000 && !got; ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(1));
    }
    return got;
}

TEST(StopRequest, EveryListenerSeesEachKindOfRequest) {
    const auto kinds = stop_request_kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(std::string(kinds[0].name), "Ctrl+C");
    for (const auto& kind : kinds) {
        asio::io_context io;
        auto first = StopRequestListener::install(io.get_executor());
        auto second = StopRequestListener::install(io.get_executor());
        ASSERT_TRUE(first.ok() && second.ok());
        // Made before anyone waits: kept for the wait.
        send_stop_request(kind);
        for (auto* listener : {first->get(), second->get()}) {
            const auto got = wait_on(io, *listener);
            ASSERT_TRUE(got) << kind.name << ": the request never arrived";
            EXPECT_FALSE(got->first) << got->first.message();
            EXPECT_EQ(got->second, &kind);
        }
    }
    restore_stop_request_defaults();
}

TEST(StopRequest, ACancelledWaitEndsWithoutARequest) {
    asio::io_context io;
    auto listener = StopRequestListener::install(io.get_executor());
    ASSERT_TRUE(listener.ok());
    std::optional<Waited> got;
    asio::co_spawn(io, (*listener)->wait(), [&](std::exception_ptr, Waited w) { got = w; });
    io.run_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(got);
    (*listener)->cancel();
    io.run_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, asio::error::operation_aborted);
    EXPECT_EQ(got->second, nullptr);
}

// The program's first step holds requests: one made before any listener exists (of any
// kind, and only the first of several) reaches the first listener installed.
TEST(StopRequest, ARequestHeldBeforeAnyListenerReachesTheFirstOne) {
    const auto kinds = stop_request_kinds();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const StopRequestKind& kind = kinds[i];
        SCOPED_TRACE(kind.name);
        hold_stop_requests();
        EXPECT_TRUE(send_stop_request(kind));
        EXPECT_TRUE(send_stop_request(kinds[(i + 1) % kinds.size()]));
        asio::io_context io;
        auto listener = StopRequestListener::install(io.get_executor());
        ASSERT_TRUE(listener.ok()) << listener.error().one_line();
        const auto got = wait_on(io, **listener);
        ASSERT_TRUE(got) << "the held request never arrived";
        EXPECT_FALSE(got->first) << got->first.message();
        EXPECT_EQ(got->second, &kind);
        restore_stop_request_defaults();
    }
}

// Once requests are ignored, no listener's going gives a request back to the system's
// default action: the one the ignore was made under, one installed later, or none at all.
TEST(StopRequest, IgnoredRequestsStayIgnoredWhateverListenersGo) {
    asio::io_context io;
    auto first = StopRequestListener::install(io.get_executor());
    ASSERT_TRUE(first.ok()) << first.error().one_line();
    ignore_stop_requests();
    first->reset();
    for (const auto& kind : stop_request_kinds()) EXPECT_TRUE(send_stop_request(kind)) << kind.name;
    auto later = StopRequestListener::install(io.get_executor());
    ASSERT_TRUE(later.ok()) << later.error().one_line();
    later->reset();
    for (const auto& kind : stop_request_kinds()) EXPECT_TRUE(send_stop_request(kind)) << kind.name;
    restore_stop_request_defaults();
}

}  // namespace
}  // namespace nolt::platform
