// A flow's receive queue read on another thread than the one that fills it, as a plain
// HTTP request reads its response off the tunnel's loop: an end that comes while the
// reader looks at the queue must neither hide the last item nor leave the reader waiting.
#include "client/mux/flow_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace nolt::client {
namespace {

using namespace std::chrono_literals;

struct Outcome {
    int lost = 0;                // rounds whose item never reached the reader
    std::optional<int> stuck;    // the round whose reader never saw the end
};

// Rounds of one item and the end, the end always from another thread; the item from
// there too, or already queued when the reader starts. The other thread waits a little
// longer each round, so that what it sends lands at every point of the reader's look.
Outcome race_rounds(bool item_queued_first) {
    constexpr int kSweep = 1024;
    constexpr int kRounds = 16 * kSweep;
    std::atomic<int> started{-1};
    std::atomic<int> sent{-1};
    std::atomic<int> done{-1};
    std::atomic<bool> abandon{false};
    std::atomic<EndableQueue<int>*> current{nullptr};
    Outcome out;
    // The queue's own executor, never run: the reader is elsewhere, as the tunnel's loop is.
    asio::io_context queue_loop;
    asio::io_context reader_loop;

    // Spinning keeps the two threads' timing tight; past a few microseconds the other
    // thread may be waiting for this one's core (a loaded machine, a Wine run).
    auto reached = [&](const std::atomic<int>& at, int round) {
        for (int spins = 0; at.load(std::memory_order_acquire) != round; ++spins) {
            if (abandon.load(std::memory_order_acquire)) return false;
            if (spins > 10000) std::this_thread::yield();
        }
        return true;
    };
    std::thread other([&] {
        for (int round = 0; round < kRounds && reached(started, round); ++round) {
            std::atomic<int> spin{0};
            while (spin.fetch_add(1, std::memory_order_relaxed) < round % kSweep) {
            }
            EndableQueue<int>* queue = current.load(std::memory_order_acquire);
            bool full = false;
            if (!item_queued_first) (void)queue->try_send(round, full);
            queue->end();
            sent.store(round, std::memory_order_release);
        }
    });

    auto work = asio::make_work_guard(reader_loop);
    auto read = [&]() -> awaitable<void> {
        for (int round = 0; round < kRounds && !abandon.load(std::memory_order_acquire); ++round) {
            auto queue = std::make_unique<EndableQueue<int>>(queue_loop.get_executor(), 4);
            bool full = false;
            if (item_queued_first) (void)queue->try_send(round, full);
            current.store(queue.get(), std::memory_order_release);
            started.store(round, std::memory_order_release);
            int items = 0;
            while (co_await queue->receive()) ++items;
            if (items != 1) ++out.lost;
            // The queue stays until the other thread is done with it.
            if (!reached(sent, round)) break;
            done.store(round, std::memory_order_release);
        }
        work.reset();
    };
    bool finished = false;
    asio::co_spawn(reader_loop, read(), [&](std::exception_ptr) { finished = true; });
    // Bounded by progress: a reader that waits for an end already sent never ends.
    int last = -1;
    auto last_progress = std::chrono::steady_clock::now();
    while (!finished) {
        reader_loop.run_for(50ms);
        if (const int now = done.load(std::memory_order_acquire); now != last) {
            last = now;
            last_progress = std::chrono::steady_clock::now();
        } else if (!out.stuck && std::chrono::steady_clock::now() - last_progress > 10s) {
            out.stuck = last + 1;
            abandon.store(true, std::memory_order_release);
            current.load(std::memory_order_acquire)->close();  // wakes the reader to let it end
        }
    }
    other.join();
    return out;
}

TEST(FlowQueue, AnEndDuringTheReadersLookNeitherHidesTheLastItemNorLeavesItWaiting) {
    for (const bool item_queued_first : {false, true}) {
        SCOPED_TRACE(item_queued_first ? "the item queued before the reader looks" : "the item sent while it looks");
        const Outcome out = race_rounds(item_queued_first);
        EXPECT_FALSE(out.stuck) << "the reader of round " << out.stuck.value_or(-1) << " waited for an end already sent";
        EXPECT_EQ(out.lost, 0) << "rounds whose item was lost behind the end";
    }
}

}  // namespace
}  // namespace nolt::client
