#include "client/main/stop_requests.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace nolt::client {
namespace {

using namespace std::chrono_literals;

// Polls a condition without assuming how fast the other side is.
template <typename F>
bool eventually(F f) {
    for (int i = 0; i < 20000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

std::string received_line(const platform::StopRequestKind& kind) {
    return std::string("Received ") + kind.name + ", initiating graceful shutdown...";
}

// A run takes Ctrl+C back and keeps holding requests for its listener; a subcommand and
// --disconnect leave them to the system.
TEST(StopRequestSetup, ARunTakesCtrlCBackAndTheRestReleases) {
    struct Case {
        std::vector<std::string> words;
        bool run;
    };
    const Case cases[] = {
        {{}, true},
        {{"--config", "other.toml", "-v"}, true},
        {{"--disconnect"}, false},
        {{"keygen"}, false},
        {{"pubkey", "--key", "identity.key"}, false},
        {{"status"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        std::vector<std::string> argv{"nolt"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        auto parsed = parse_args(argv);
        ASSERT_TRUE(std::holds_alternative<Args>(parsed));
        int taken_back = 0, released = 0;
        settle_stop_requests(std::get<Args>(parsed), {[&] { ++taken_back; }, [&] { ++released; }});
        EXPECT_EQ(taken_back, c.run ? 1 : 0);
        EXPECT_EQ(released, c.run ? 0 : 1);
    }
}

// Ctrl+C and every other way the system asks (a service manager's stop, a closed
// terminal or console window) are one request.
TEST(StopRequestWatcher, EachStopRequestSetsTheSignalOnceAndClosesIt) {
    const auto kinds = platform::stop_request_kinds();
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_STREQ(kinds[0].name, "Ctrl+C");
    for (const auto& kind : kinds) {
        const std::string line = received_line(kind);
        Runtime rt{2, 1};
        nolt::testing::LogCapture log;
        ShutdownSignal signal{false};
        auto rx = signal.subscribe();
        auto listener = install_stop_listener(rt.executor());
        ASSERT_TRUE(listener.ok()) << listener.error().one_line();
        stop_watch_task(rt.executor(), std::move(listener).value(), signal);
        platform::send_stop_request(kind);
        EXPECT_TRUE(eventually([&] { return signal.current(); })) << line;
        EXPECT_TRUE(eventually([&] { return log.count(line) == 1; })) << line;
        // The shutdown wait completes on the set value.
        rt.block_on(wait_for_shutdown(rx));
        platform::restore_stop_request_defaults();
    }
}

// A burst: later requests come while the first is handled and its listener dropped, and
// after. One of them is heard; none may meet the system's default action (which would end
// this process, or on Windows is the handler answering FALSE), and none is heard as a
// second request.
TEST(StopRequestWatcher, ABurstOfRequestsNeverCutsTheFirstShort) {
    const auto kinds = platform::stop_request_kinds();
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Runtime rt{2, 1};
        nolt::testing::LogCapture log;
        RunStop stop = listen_for_stop_requests(rt.executor());
        ASSERT_FALSE(stop.unheard);
        std::atomic<bool> done{false};
        std::atomic<int> refused{0};
        std::thread burst([&] {
            std::size_t next = 0;
            const bool first_taken = platform::send_stop_request(kind);
            if (!first_taken) ++refused;
            // Until well after the watcher has let the listener go.
            for (int after = 0; after < 2000;) {
                if (!platform::send_stop_request(kinds[next++ % kinds.size()])) ++refused;
                if (done) ++after;
            }
        });
        EXPECT_TRUE(eventually([&] { return ShutdownReceiver(stop.requested).get(); }));
        done = true;
        burst.join();
        EXPECT_EQ(refused.load(), 0) << "a request was left to the system's default action";
        // Which kind is heard first is the system's to say: pending signals are delivered
        // lowest number first, so a SIGHUP sent right after a SIGINT may come before it.
        EXPECT_EQ(log.count_prefix("Received "), 1u);
        platform::restore_stop_request_defaults();
    }
}

// The program holds requests from its first step: one made before the listener exists is
// heard once it is in place.
TEST(StopRequestWatcher, ARequestHeldBeforeTheListenerIsHeard) {
    for (const auto& kind : platform::stop_request_kinds()) {
        SCOPED_TRACE(kind.name);
        platform::hold_stop_requests();
        EXPECT_TRUE(platform::send_stop_request(kind));
        Runtime rt{2, 1};
        nolt::testing::LogCapture log;
        RunStop stop = listen_for_stop_requests(rt.executor());
        ASSERT_FALSE(stop.unheard);
        EXPECT_TRUE(eventually([&] { return ShutdownReceiver(stop.requested).get(); })) << "the held request was lost";
        EXPECT_TRUE(eventually([&] { return log.count(received_line(kind)) == 1; }));
        platform::restore_stop_request_defaults();
    }
}

TEST(StopRequestWatcher, FailedListenerIsLoggedAndIsNoShutdown) {
    Runtime rt{2, 1};
    nolt::testing::LogCapture log;
    ShutdownSignal signal{false};
    auto rx = signal.subscribe();
    auto listener = install_stop_listener(rt.executor());
    ASSERT_TRUE(listener.ok());
    // A listener whose wait fails: cancelled under the watcher.
    StopListener held = *listener;
    stop_watch_task(rt.executor(), std::move(listener).value(), signal);
    // Cancelled until the watcher's wait has seen it (it may not have started yet).
    EXPECT_TRUE(eventually([&] {
        if (log.count_prefix("Failed to listen for Ctrl+C: ") == 1) return true;
        asio::post(rt.executor(), [held] { held->cancel(); });
        return false;
    }));
    EXPECT_FALSE(signal.current());
    auto body = [](ShutdownReceiver rx) -> awaitable<std::size_t> {
        auto r = co_await race(wait_for_shutdown(rx), sleep_for(300ms));
        co_return r.index();
    };
    EXPECT_EQ(rt.block_on(body(rx)), 1u) << "a gone watcher must not count as a shutdown request";
}

}  // namespace
}  // namespace nolt::client
