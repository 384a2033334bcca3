#pragma once
// The send credit of one multiplexed flow. The flow's pump takes credit before each
// data frame and waits when none is left; the receive side adds the server's
// WindowUpdate grants; closing releases a waiting pump. Shared by reference count
// (std::shared_ptr) between the flow table and the pump; one pump waits per window.
#include "common/async.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>

namespace nolt::core {

inline constexpr std::size_t kInitialFlowWindow = 262144;

enum class CreditWait { Available, Closed, TimedOut };

class FlowWindow {
public:
    FlowWindow() = default;
    FlowWindow(const FlowWindow&) = delete;
    FlowWindow& operator=(const FlowWindow&) = delete;

    // Takes up to `wanted` bytes of credit and returns the amount taken (0 when none).
    // A closed window still hands out what credit it holds.
    std::size_t try_take(std::size_t wanted);
    // Adds credit, saturating instead of wrapping, and wakes the waiter (even for 0).
    void add_credit(std::size_t n);
    // Final; wakes the waiter.
    void close();
    std::size_t available() const { return credits_.load(std::memory_order_acquire); }
    bool is_closed() const { return closed_.load(std::memory_order_acquire); }

    // Completes with Available as soon as there is credit, else Closed once closed.
    awaitable<CreditWait> wait_credit();
    // As wait_credit, bounded: when the limit passes first, Closed if the window is
    // closed by then, otherwise TimedOut.
    awaitable<CreditWait> wait_credit_timeout(std::chrono::steady_clock::duration limit);

private:
    std::atomic<std::size_t> credits_{kInitialFlowWindow};
    std::atomic<bool> closed_{false};
    Notify notify_;
};

}  // namespace nolt::core
