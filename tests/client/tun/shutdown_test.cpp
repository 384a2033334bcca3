#include "client/tun/shutdown.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nolt::client {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotice = "NETWORKING BLOCKED (fail closed)";

bool any_starts_with(const nolt::testing::LogCapture& log, const std::string& prefix) { return log.count_prefix(prefix) > 0; }

// Polls a condition without assuming how fast the other side is.
template <typename F>
bool eventually(F f) {
    for (int i = 0; i < 20000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(TunRetryDelay, BaseDoublesFromOneSecondAndCapsAtThirty) {
    const std::pair<std::uint32_t, long> cases[] = {{0, 1000},  {1, 1000},  {2, 2000},   {3, 4000},
                                                    {4, 8000},  {5, 16000}, {6, 30000},  {7, 30000},
                                                    {40, 30000}, {UINT32_MAX, 30000}};
    for (auto [n, base] : cases) {
        SCOPED_TRACE(n);
        EXPECT_EQ(tun_retry_base(n).count(), base);
        for (int i = 0; i < 200; ++i) {
            const auto d = tun_retry_delay(n).count();
            EXPECT_GE(d, base * 8 / 10);
            EXPECT_LE(d, base * 12 / 10);
        }
    }
}

TEST(TunRetryDelay, WholeMillisecondsOfOddProducts) {
    EXPECT_EQ(whole_millis(1234.99).count(), 1234);
    EXPECT_EQ(whole_millis(-3.0).count(), 0);
    EXPECT_EQ(whole_millis(std::nan("")).count(), 0);
    EXPECT_EQ(whole_millis(1e300).count(), std::numeric_limits<std::chrono::milliseconds::rep>::max());
}

TEST(ResolveIpv4, LiteralsAndLoopbackName) {
    auto lit = resolve_ipv4("127.0.0.7", 443);
    ASSERT_TRUE(lit.ok()) << lit.error().one_line();
    EXPECT_EQ(lit->to_string(), "127.0.0.7");

    // localhost may list ::1 first; the IPv4 address is still taken.
    auto name = resolve_ipv4("localhost", 443);
    ASSERT_TRUE(name.ok()) << name.error().one_line();
    EXPECT_TRUE(name->is_loopback());

    for (const char* v6 : {"::1", "[::1]"}) {
        auto r = resolve_ipv4(v6, 443);
        ASSERT_FALSE(r.ok()) << v6;
        EXPECT_EQ(r.error().one_line(), fmt::format("DNS returned no IPv4 address for '{}'", v6));
    }
}

struct FakeDisconnect {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    bool fails = false;
    ServiceDisconnect op() const {
        return [calls = calls, fails = fails]() -> Result<std::uint64_t> {
            ++*calls;
            if (fails) return fail(Error("pipe gone").context("cannot reach nolt-service"));
            return std::uint64_t{31};
        };
    }
};

TEST(ServiceDisconnectAndReport, SendsOnlyWhenArmedAndReportsBothOutcomes) {
    {
        nolt::testing::LogCapture log;
        FakeDisconnect d;
        EXPECT_TRUE(service_disconnect_and_report(false, d.op()));
        EXPECT_EQ(*d.calls, 0);
        EXPECT_TRUE(log.lines().empty());
    }
    {
        nolt::testing::LogCapture log;
        FakeDisconnect d;
        EXPECT_TRUE(service_disconnect_and_report(true, d.op()));
        EXPECT_EQ(*d.calls, 1);
        EXPECT_EQ(log.count("nolt-service removed the session's WFP filters (31 filter(s)); networking is open"), 1u);
    }
    {
        nolt::testing::LogCapture log;
        FakeDisconnect d{.fails = true};
        EXPECT_FALSE(service_disconnect_and_report(true, d.op())) << "the blocks stay";
        EXPECT_EQ(*d.calls, 1);
        EXPECT_EQ(log.count("nolt-service could not remove the WFP filters: cannot reach nolt-service: pipe gone; the "
                            "machine stays offline (fail closed) — recover with `nolt --disconnect` or "
                            "`nolt-service --reset-filters`"),
                  1u);
    }
}

class HoldTest : public ::testing::Test {
protected:
    Runtime rt{2, 1};
    ShutdownSignal signal{false};
    FakeDisconnect disconnect;

    // true: the hold ended before a generous wait; the wait is only a bound on a
    // hold that would otherwise never return, never a guess about speed.
    std::optional<bool> hold_for(bool armed, std::chrono::milliseconds bound) {
        auto rx = signal.subscribe();
        auto body = [](bool armed, ShutdownReceiver rx, ServiceDisconnect d,
                       std::chrono::milliseconds bound) -> awaitable<std::optional<bool>> {
            auto r = co_await race(hold_fail_closed(armed, rx, std::move(d)), sleep_for(bound));
            if (r.index() == 0) co_return std::get<0>(r);
            co_return std::nullopt;
        };
        return rt.block_on(body(armed, rx, disconnect.op(), bound));
    }
};

TEST_F(HoldTest, NothingArmedReturnsAtOnceWithoutNoticeOrDisconnect) {
    nolt::testing::LogCapture log;
    EXPECT_EQ(hold_for(false, 60s), std::optional<bool>(false));
    EXPECT_EQ(*disconnect.calls, 0);
    EXPECT_FALSE(any_starts_with(log, kNotice));
}

TEST_F(HoldTest, ShutdownAlreadyRequestedStillNoticesThenDisconnects) {
    nolt::testing::LogCapture log;
    signal.set(true);
    EXPECT_EQ(hold_for(true, 60s), std::optional<bool>(true));
    EXPECT_EQ(*disconnect.calls, 1);
    EXPECT_TRUE(any_starts_with(log, kNotice));
    EXPECT_EQ(log.count("Disconnect received; asking nolt-service to remove the leak-protection blocks"), 1u);
}

TEST_F(HoldTest, FailedDisconnectStillCountsAsHeld) {
    disconnect.fails = true;
    signal.set(true);
    EXPECT_EQ(hold_for(true, 60s), std::optional<bool>(true));
    EXPECT_EQ(*disconnect.calls, 1);
}

TEST_F(HoldTest, HoldsUntilCtrlCArrives) {
    std::thread later([&] {
        // The hold must be waiting (the notice is out) before the signal comes.
        std::this_thread::sleep_for(50ms);
        signal.set(true);
    });
    EXPECT_EQ(hold_for(true, 60s), std::optional<bool>(true));
    later.join();
    EXPECT_EQ(*disconnect.calls, 1);
}

TEST_F(HoldTest, WatcherGoneWithoutCtrlCNeverOpensTheMachine) {
    signal.close();
    EXPECT_EQ(hold_for(true, 300ms), std::nullopt);
    EXPECT_EQ(*disconnect.calls, 0);
}

}  // namespace
}  // namespace nolt::client
