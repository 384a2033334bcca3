#pragma once
// Heap allocations made by the calling thread while a counter is alive, seen through the
// address sanitizer's malloc hooks, so no test has to replace the global operator new (a
// replacement in one test reaches every test of the program and every library in it).
//
//   if (!AllocationCount::available()) GTEST_SKIP() << "...";
//   AllocationCount count(1024);           // only allocations of 1 KiB or more
//   ... the steps that must not allocate ...
//   EXPECT_EQ(count.count(), 0u);
#include <cstddef>

namespace nolt::testing {

class AllocationCount {
public:
    // Counts allocations of at least min_size bytes; counters do not nest.
    explicit AllocationCount(std::size_t min_size = 0);
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;

    std::size_t count() const { return count_; }
    void reset() { count_ = 0; }
    // Whether this build can count (an address-sanitizer build).
    static bool available();

    // For the hook.
    void seen(std::size_t size) {
        if (size >= min_size_) ++count_;
    }

private:
    std::size_t min_size_;
    std::size_t count_ = 0;
};

}  // namespace nolt::testing
