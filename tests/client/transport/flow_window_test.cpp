#include "client/transport/flow_window.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

namespace nolt::client {
namespace {

using namespace std::chrono_literals;

// Runs the window's waits on a one-thread context; `poke` runs on the same context
// after the waiter has started waiting.
class FlowWindowWait : public ::testing::Test {
protected:
    std::optional<CreditWait> run(std::function<awaitable<CreditWait>()> wait,
                                  std::function<void(std::optional<CreditWait>&)> poke = {}) {
        std::optional<CreditWait> result;
        ctx_.restart();
        asio::co_spawn(ctx_, [&]() -> awaitable<void> { result = co_await wait(); }, asio::detached);
        ctx_.poll();  // the waiter runs up to its wait
        if (poke) poke(result);
        ctx_.run_for(5s);
        return result;
    }
    asio::io_context ctx_;
    FlowWindow w_;
};

TEST_F(FlowWindowWait, CompletesAtOnceWhileCreditIsLeftEvenWhenClosed) {
    w_.close();
    EXPECT_EQ(run([&] { return w_.wait_credit(); }), CreditWait::Available);
    EXPECT_EQ(run([&] { return w_.wait_credit_timeout(1h); }), CreditWait::Available);
}

TEST_F(FlowWindowWait, EmptyWindowWakesOnCreditOrClose) {
    struct Case {
        const char* name;
        std::function<void(FlowWindow&)> act;
        CreditWait outcome;
    };
    const Case cases[] = {
        {"credit", [](FlowWindow& w) { w.add_credit(1); }, CreditWait::Available},
        {"close", [](FlowWindow& w) { w.close(); }, CreditWait::Closed},
    };
    for (const auto& c : cases) {
        for (bool bounded : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bounded ? " bounded" : ""));
            auto w = std::make_shared<FlowWindow>();
            w->try_take(kInitialFlowWindow);
            const auto start = std::chrono::steady_clock::now();
            auto r = run(
                [&] { return bounded ? w->wait_credit_timeout(1h) : w->wait_credit(); },
                [&](std::optional<CreditWait>& so_far) {
                    EXPECT_FALSE(so_far.has_value());
                    c.act(*w);
                });
            EXPECT_EQ(r, c.outcome);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        }
    }
}

TEST(FlowWindowStress, NoWakeUpIsLostBetweenCheckAndWait) {
    // A pump on one thread spends every byte while another thread grants one byte at a
    // time; a grant that lands between the pump's check and its wait must still wake it,
    // or the pump stalls until its limit.
    constexpr int kGrants = 20000;
    asio::io_context ctx;
    FlowWindow w;
    w.try_take(kInitialFlowWindow);
    int received = 0;
    bool stalled = false;
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
            while (received < kGrants) {
                if (std::size_t got = w.try_take(kGrants)) {
                    received += static_cast<int>(got);
                    continue;
                }
                if (co_await w.wait_credit_timeout(10s) != CreditWait::Available) {
                    stalled = true;
                    co_return;
                }
            }
        },
        asio::detached);
    std::thread granter([&] {
        for (int i = 0; i < kGrants; ++i) w.add_credit(1);
    });
    ctx.run();
    granter.join();
    EXPECT_FALSE(stalled);
    EXPECT_EQ(received, kGrants);
}

TEST_F(FlowWindowWait, ZeroCreditWakesButTheWaitGoesOn) {
    w_.try_take(kInitialFlowWindow);
    auto r = run([&] { return w_.wait_credit(); },
                 [&](std::optional<CreditWait>& so_far) {
                     w_.add_credit(0);
                     ctx_.poll();
                     EXPECT_FALSE(so_far.has_value());
                     w_.add_credit(3);
                 });
    EXPECT_EQ(r, CreditWait::Available);
}

TEST_F(FlowWindowWait, TimesOutWhenNobodyActs) {
    w_.try_take(kInitialFlowWindow);
    EXPECT_EQ(run([&] { return w_.wait_credit_timeout(20ms); }), CreditWait::TimedOut);
    // A stale permit alone does not end a bounded wait early with credit.
    w_.add_credit(0);
    EXPECT_EQ(run([&] { return w_.wait_credit_timeout(20ms); }), CreditWait::TimedOut);
}

}  // namespace
}  // namespace nolt::client
