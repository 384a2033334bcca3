#include "common/idle_trim.hpp"

#include "common/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace nolt {

namespace {

// Every loop trims itself once quiet, on its own thread, the control loop included: its
// pool back to the floor, and the release run there at each quiet look, told once, at the
// first quiet look after a busy one, that a burst is over. Never two releases at once.
TEST(IdleTrim, EachLoopTrimsItselfOnceQuiet) {
    // Outlives the runtime, whose loops call the release until they stop.
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::thread::id, std::vector<bool>> releases;  // burst_over, by thread
    std::atomic<int> releasing{0};
    std::atomic<bool> overlapped{false};
    Runtime rt(3, 1);

    // A burst on every loop before the trim starts: its first look finds each one busy.
    auto burst = []() -> awaitable<std::thread::id> {
        std::vector<std::vector<std::uint8_t>> held;
        for (std::size_t i = 0; i < BufferPool::kQuietUses; ++i) held.push_back(BufferPool::take());
        for (auto& v : held) BufferPool::give(std::move(v));
        co_return std::this_thread::get_id();
    };
    std::vector<std::thread::id> loops;
    for (std::size_t i = 0; i < rt.loop_count(); ++i) loops.push_back(rt.block_on(run_on(rt.loop(i), burst())));

    start_idle_trim(rt, {.interval = std::chrono::milliseconds(1), .release = [&](bool burst_over) {
                             if (releasing++) overlapped = true;
                             // As long as a real hand-back may take, so two at once would meet.
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             --releasing;
                             std::lock_guard lock(mu);
                             releases[std::this_thread::get_id()].push_back(burst_over);
                             changed.notify_all();
                         }});
    const auto each_twice = [&] {
        for (const auto& id : loops)
            if (releases[id].size() < 2) return false;
        return true;
    };
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), each_twice))
            << "some loop never released twice on its own thread";
        EXPECT_EQ(releases.size(), loops.size()) << "a release on a thread that is no loop";
        EXPECT_FALSE(overlapped) << "two releases at once";
        for (std::size_t i = 0; i < loops.size(); ++i) {
            const auto& seen = releases[loops[i]];
            EXPECT_EQ(std::vector<bool>(seen.begin(), seen.begin() + 2), (std::vector<bool>{true, false}))
                << "loop " << i;
        }
    }
    auto kept = []() -> awaitable<std::size_t> { co_return BufferPool::stats().kept_buffers; };
    for (std::size_t i = 0; i < rt.loop_count(); ++i)
        EXPECT_EQ(rt.block_on(run_on(rt.loop(i), kept())), BufferPool::kIdleFloor) << "loop " << i;
}

}  // namespace
}  // namespace nolt
