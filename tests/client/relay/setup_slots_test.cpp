// The bound on relay set-ups at once: never more places taken than the bound, everyone
// admitted in turn as places come back, a cancelled wait neither taking nor losing a
// place, and a place given back once however often its holder lets go.
#include "client/relay/setup_slots.hpp"

#include <gtest/gtest.h>

#include "support/mux_test_support.hpp"

#include <atomic>

namespace nolt::client {
namespace {

using namespace std::chrono_literals;
using nolt::testing::wait_until;

TEST(SetupSlots, NeverMoreThanTheBoundAndEveryoneInTurn) {
    Runtime rt{4, 1};
    SetupSlots slots(3);
    std::atomic<int> inside{0}, most{0}, done{0};
    for (int i = 0; i < 40; ++i) {
        rt.spawn([](SetupSlots& slots, std::atomic<int>& inside, std::atomic<int>& most,
                    std::atomic<int>& done) -> awaitable<void> {
            auto slot = co_await slots.acquire();
            const int now = ++inside;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            co_await sleep_for(2ms);
            --inside;
            slot.release();
            ++done;
        }(slots, inside, most, done));
    }
    ASSERT_TRUE(wait_until([&] { return done.load() == 40; }, 20s)) << done.load() << " of 40 got a place";
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(slots.available(), 3u);
}

TEST(SetupSlots, ACancelledWaitTakesNoPlaceAndLosesNone) {
    Runtime rt{2, 1};
    SetupSlots slots(1);
    auto held = rt.block_on(slots.acquire());
    EXPECT_EQ(slots.available(), 0u);
    // Gives up while every place is taken.
    const bool gave_up = rt.block_on([](SetupSlots& slots) -> awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto r = co_await (slots.acquire() || sleep_for(50ms));
        co_return r.index() == 1;
    }(slots));
    EXPECT_TRUE(gave_up);
    std::atomic<bool> admitted{false};
    rt.spawn([](SetupSlots& slots, std::atomic<bool>& admitted) -> awaitable<void> {
        auto slot = co_await slots.acquire();
        admitted = true;
    }(slots, admitted));
    ASSERT_FALSE(wait_until([&] { return admitted.load(); }, 100ms)) << "admitted while the only place was held";
    held.release();
    ASSERT_TRUE(wait_until([&] { return admitted.load(); }, 10s)) << "the waiter behind the cancelled one never got in";
    ASSERT_TRUE(wait_until([&] { return slots.available() == 1; }, 10s)) << slots.available();
}

TEST(SetupSlots, APlaceComesBackOnce) {
    Runtime rt{1, 1};
    SetupSlots slots(2);
    {
        auto a = rt.block_on(slots.acquire());
        auto b = rt.block_on(slots.acquire());
        EXPECT_EQ(slots.available(), 0u);
        auto moved = std::move(a);
        a.release();  // moved from: holds nothing
        EXPECT_EQ(slots.available(), 0u);
        moved.release();
        moved.release();
        EXPECT_EQ(slots.available(), 1u);
        b = std::move(moved);  // b's place comes back; moved held none
        EXPECT_EQ(slots.available(), 2u);
    }
    EXPECT_EQ(slots.available(), 2u);
}

}  // namespace
}  // namespace nolt::client
