/*
 * Exercises the send credit of one flow: taking, adding, closing and sharing it between threads. A
 * new FlowCredit starts with 262144 units, and try_take grants the smaller of the request and what
 * is left without waiting.
 */
#include "core/protocol/flow_window.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace nolt::core {
namespace {

using namespace std::chrono_literals;

TEST(FlowCredit, TakesUpToTheCreditLeft) {
    FlowCredit w;
    EXPECT_EQ(w.available(), 262144u);
    EXPECT_FALSE(w.is_closed());
    EXPECT_EQ(w.try_take(0), 0u);
    EXPECT_EQ(w.available(), 262144u);
    EXPECT_EQ(w.try_take(300000), 262144u);
    EXPECT_EQ(w.available(), 0u);
    EXPECT_EQ(w.try_take(1), 0u);

    w.add_credit(100);
    w.close();
    EXPECT_TRUE(w.is_closed());
    EXPECT_EQ(w.try_take(60), 60u);  // credit left in a closed window is still spent
    w.add_credit(5);
    // 100 less the 60 taken is 40, and the 5 added after closing still count.
    EXPECT_EQ(w.available(), 45u);
}

TEST(FlowCredit, CreditSaturatesInsteadOfWrapping) {
    constexpr auto kMax = std::numeric_limits<std::size_t>::max();
    FlowCredit w;
    w.add_credit(kMax - 5 - 262144);
    ASSERT_EQ(w.available(), kMax - 5);
    w.add_credit(10);
    // Wrapping would leave 4 here, and a flow with almost unlimited credit would come to a near
    // stop.
    EXPECT_EQ(w.available(), kMax);
}

TEST(FlowCredit, ConcurrentTakersSplitTheCreditExactly) {
    for (int round = 0; round < 50; ++round) {
        FlowCredit w;
        std::size_t got[2] = {};
        std::thread a([&] { got[0] = w.try_take(200000); });
        std::thread b([&] { got[1] = w.try_take(200000); });
        a.join();
        b.join();
        // Whichever thread comes second gets 262144 - 200000 = 62144. A lost update would let both
        // take 200000, and the rounds repeat to give such a race more chances to show.
        EXPECT_EQ(std::min(got[0], got[1]), 62144u);
        EXPECT_EQ(std::max(got[0], got[1]), 200000u);
        EXPECT_EQ(w.available(), 0u);
    }
}

}  // namespace
}  // namespace nolt::core
