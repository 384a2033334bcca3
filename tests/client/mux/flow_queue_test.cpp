// A flow's receive queue read on another thread than the one that fills it, as a plain
// HTTP request reads its response off the tunnel's loop: an end that follows the last item
// at once must never hide that item.
#include "client/mux/flow_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nolt::client {
namespace {

TEST(FlowQueue, AnEndRightBehindTheLastItemNeverHidesItFromAnotherThread) {
    asio::io_context producer_loop;
    asio::io_context consumer_loop;
    constexpr int kRounds = 5000;  // about 1 in 600 lost an item before the end was read first
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto queue = std::make_shared<EndableQueue<int>>(producer_loop.get_executor(), 4);
        std::atomic<bool> go{false};
        // The last item and the end, back to back, while the consumer looks.
        std::thread producer([&] {
            while (!go.load(std::memory_order_acquire)) {
            }
            bool full = false;
            (void)queue->try_send(round, full);
            queue->end();
        });
        int items = 0;
        auto consume = [&]() -> awaitable<void> {
            go.store(true, std::memory_order_release);
            while (co_await queue->receive()) ++items;
        };
        asio::co_spawn(consumer_loop, consume(), asio::detached);
        consumer_loop.run();
        consumer_loop.restart();
        producer.join();
        if (items != 1) ++lost;
    }
    EXPECT_EQ(lost, 0) << "rounds whose item was lost behind the end, of " << kRounds;
}

}  // namespace
}  // namespace nolt::client
