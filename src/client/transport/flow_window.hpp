#pragma once
// A flow's send credit with waiting: the pump waits here when the credit is spent, the
// receive side's grants and the flow's close wake it. Shared by reference count
// (std::shared_ptr) between the flow table and the pump; one pump waits per window.
#include "common/async.hpp"
#include "core/protocol/flow_window.hpp"

#include <chrono>
#include <cstddef>

namespace nolt::client {

using core::kInitialFlowWindow;

enum class CreditWait { Available, Closed, TimedOut };

class FlowWindow {
public:
    FlowWindow() = default;
    FlowWindow(const FlowWindow&) = delete;
    FlowWindow& operator=(const FlowWindow&) = delete;

    std::size_t try_take(std::size_t wanted) { return credit_.try_take(wanted); }
    // Adds credit (saturating) and wakes the waiter, even for 0.
    void add_credit(std::size_t n);
    // Final; wakes the waiter.
    void close();
    std::size_t available() const { return credit_.available(); }
    bool is_closed() const { return credit_.is_closed(); }

    // Completes with Available as soon as there is credit, else Closed once closed.
    awaitable<CreditWait> wait_credit();
    // As wait_credit, bounded: when the limit passes first, Closed if the window is
    // closed by then, otherwise TimedOut.
    awaitable<CreditWait> wait_credit_timeout(std::chrono::steady_clock::duration limit);

private:
    core::FlowCredit credit_;
    Notify notify_;
};

}  // namespace nolt::client
