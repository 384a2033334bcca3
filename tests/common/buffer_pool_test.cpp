#include "common/buffer_pool.hpp"

#include "common/bytes.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace nolt {
namespace {

// Each test runs on a thread of its own, so it starts from an empty pool and its counts
// are its own.
template <class F>
void on_fresh_thread(F f) {
    std::thread t(f);
    t.join();
}

// A buffer given back is the next one taken, storage and all; what the pool cannot use
// (too small to hold a message, grown too large) is freed instead of kept.
TEST(BufferPool, RecyclesStorageAndRefusesOddSizes) {
    on_fresh_thread([] {
        auto a = BufferPool::take();
        EXPECT_TRUE(a.empty());
        EXPECT_GE(a.capacity(), BufferPool::kBufferCapacity);
        a.assign(100, 7);
        const auto* storage = a.data();
        BufferPool::give(std::move(a));
        auto b = BufferPool::take();
        EXPECT_EQ(b.data(), storage);
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(BufferPool::stats().hits, 1u);
        EXPECT_EQ(BufferPool::stats().misses, 1u);

        // A larger request than the kept buffer holds is a fresh allocation.
        BufferPool::give(std::move(b));
        auto big = BufferPool::take(BufferPool::kBufferCapacity + 1);
        EXPECT_GE(big.capacity(), BufferPool::kBufferCapacity + 1);
        EXPECT_EQ(BufferPool::stats().misses, 2u);

        struct Case {
            const char* name;
            std::size_t capacity;
        };
        for (const Case c : {Case{"too small", BufferPool::kBufferCapacity - 1},
                             Case{"too large", BufferPool::kLargestKept + 1}}) {
            SCOPED_TRACE(c.name);
            (void)BufferPool::take();  // empties the pool: the one kept buffer goes
            std::vector<std::uint8_t> odd;
            odd.reserve(c.capacity);
            BufferPool::give(std::move(odd));
            const auto before = BufferPool::stats();
            (void)BufferPool::take();
            EXPECT_EQ(BufferPool::stats().misses, before.misses + 1);
        }
    });
}

// A buffer taken for a read keeps what its storage held: only bytes beyond the size it
// was given back with are filled, so a warm chunk buffer costs no fill.
TEST(BufferPool, SizedTakesLeaveTheStorageAsItWas) {
    on_fresh_thread([] {
        auto a = BufferPool::take();
        a.assign(100, 7);
        const auto* storage = a.data();
        BufferPool::give(std::move(a));
        auto b = BufferPool::take_sized(60);
        EXPECT_EQ(b.data(), storage);
        EXPECT_EQ(b, std::vector<std::uint8_t>(60, 7));
        BufferPool::give(std::move(b));
        auto c = BufferPool::take_sized(80);  // grows past the 60 it came back with
        EXPECT_EQ(c.data(), storage);
        ASSERT_EQ(c.size(), 80u);
        EXPECT_EQ(std::vector<std::uint8_t>(c.begin(), c.begin() + 60), std::vector<std::uint8_t>(60, 7));
        EXPECT_EQ(std::vector<std::uint8_t>(c.begin() + 60, c.end()), std::vector<std::uint8_t>(20, 0));
        BufferPool::give(std::move(c));
        EXPECT_TRUE(BufferPool::take().empty());  // a plain take is still empty
        EXPECT_EQ(BufferPool::take_sized(5).size(), 5u);  // a miss: a new buffer of that size
        EXPECT_EQ(BufferPool::stats().misses, 2u);
    });
}

// No more than kKeptBuffers wait in the pool; the rest are freed.
TEST(BufferPool, KeepsABoundedNumber) {
    on_fresh_thread([] {
        std::vector<std::vector<std::uint8_t>> many;
        for (std::size_t i = 0; i < BufferPool::kKeptBuffers + 3; ++i) many.push_back(BufferPool::take());
        for (auto& v : many) BufferPool::give(std::move(v));
        const auto before = BufferPool::stats();
        for (std::size_t i = 0; i < BufferPool::kKeptBuffers + 3; ++i) (void)BufferPool::take();
        EXPECT_EQ(BufferPool::stats().hits, before.hits + BufferPool::kKeptBuffers);
        EXPECT_EQ(BufferPool::stats().misses, before.misses + 3);
    });
}

// A shared buffer goes back to the pool with its last holder, and once warm, sharing
// costs no allocation: neither the buffer nor the shared record.
TEST(BufferPool, SharedBuffersComeBackWithTheirLastHolder) {
    on_fresh_thread([] {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            auto v = BufferPool::take();
            v.assign({1, 2, 3, 4, 5});
            const auto* storage = v.data();
            const auto before = BufferPool::stats();
            Bytes part(BufferPool::share(std::move(v)), std::span<const std::uint8_t>(storage + 1, 3));
            Bytes copy = part;
            EXPECT_EQ(part.data(), storage + 1);
            EXPECT_EQ(part.size(), 3u);
            part = Bytes();
            EXPECT_EQ(copy.span()[2], 4);
            copy = Bytes();
            // Back in the pool: the next take is this storage.
            auto again = BufferPool::take();
            EXPECT_EQ(again.data(), storage);
            if (round > 0) {
                EXPECT_EQ(BufferPool::stats().misses, before.misses) << "an allocation in steady state";
            }
            BufferPool::give(std::move(again));
        }
    });
}

// A buffer given back on another thread joins that thread's pool, not the taker's.
TEST(BufferPool, AGiveOnAnotherThreadStaysThere) {
    on_fresh_thread([] {
        auto v = BufferPool::take();
        const auto* storage = v.data();
        std::vector<std::uint8_t> taken_there;  // held, so its storage cannot be handed out anew
        on_fresh_thread([&] {
            BufferPool::give(std::move(v));
            taken_there = BufferPool::take();
        });
        EXPECT_EQ(taken_there.data(), storage);
        const auto before = BufferPool::stats();
        (void)BufferPool::take();
        EXPECT_EQ(BufferPool::stats().misses, before.misses + 1);
    });
}

// Once a thread has used its pool less than kQuietUses times between two looks, the pool
// frees what it keeps above its floor, buffers and shared records alike; a look after more
// use keeps everything, and what stays is still handed out.
TEST(BufferPool, GivesBackAboveItsFloorOnceQuiet) {
    on_fresh_thread([] {
        constexpr std::size_t kBurst = BufferPool::kKeptBuffers;
        static_assert(kBurst >= BufferPool::kQuietUses && kBurst / 2 > BufferPool::kIdleFloor);
        std::vector<std::vector<std::uint8_t>> burst;
        for (std::size_t i = 0; i < kBurst; ++i) burst.push_back(BufferPool::take());
        std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> shared;
        for (std::size_t i = 0; i < kBurst; ++i) {
            if (i % 2) BufferPool::give(std::move(burst[i]));
            else shared.push_back(BufferPool::share(std::move(burst[i])));
        }
        shared.clear();  // buffers and records come back
        const auto kept = [] {
            const auto s = BufferPool::stats();
            return std::pair(s.kept_buffers, s.kept_records);
        };
        const auto floor = std::pair(BufferPool::kIdleFloor, BufferPool::kIdleFloor);
        ASSERT_EQ(kept(), std::pair(kBurst, kBurst / 2));

        EXPECT_FALSE(BufferPool::trim_if_idle()) << "a burst since the thread began";
        EXPECT_EQ(kept(), std::pair(kBurst, kBurst / 2));
        EXPECT_TRUE(BufferPool::trim_if_idle());
        EXPECT_EQ(kept(), floor);
        EXPECT_TRUE(BufferPool::trim_if_idle()) << "still quiet";
        EXPECT_EQ(kept(), floor);

        // The floor serves the next connections without allocating.
        const auto before = BufferPool::stats();
        std::vector<std::vector<std::uint8_t>> again;
        for (std::size_t i = 0; i < BufferPool::kIdleFloor; ++i) again.push_back(BufferPool::take());
        EXPECT_EQ(BufferPool::stats().misses, before.misses);
        for (auto& v : again) BufferPool::give(std::move(v));
        (void)BufferPool::trim_if_idle();

        struct Case {
            std::uint64_t uses;
            bool quiet;
        };
        for (const Case c : {Case{BufferPool::kQuietUses - 1, true}, Case{BufferPool::kQuietUses, false}}) {
            SCOPED_TRACE(c.uses);
            for (std::uint64_t i = 0; i < c.uses; ++i) BufferPool::give(BufferPool::take());
            EXPECT_EQ(BufferPool::trim_if_idle(), c.quiet);
        }
    });
}

}  // namespace
}  // namespace nolt
