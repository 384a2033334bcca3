#include "core/protocol/flow_window.hpp"

#include <algorithm>
#include <limits>

namespace nolt::core {

std::size_t FlowWindow::try_take(std::size_t wanted) {
    std::size_t current = credits_.load(std::memory_order_acquire);
    while (current != 0) {
        const std::size_t take = std::min(current, wanted);
        if (credits_.compare_exchange_weak(current, current - take, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return take;
    }
    return 0;
}

void FlowWindow::add_credit(std::size_t n) {
    std::size_t current = credits_.load(std::memory_order_acquire);
    for (;;) {
        const std::size_t next =
            n > std::numeric_limits<std::size_t>::max() - current ? std::numeric_limits<std::size_t>::max() : current + n;
        if (credits_.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
    // The state changes before the wake-up, so a waiter between its check and its wait
    // finds the stored permit.
    notify_.notify_one();
}

void FlowWindow::close() {
    closed_.store(true, std::memory_order_release);
    notify_.notify_one();
}

awaitable<CreditWait> FlowWindow::wait_credit() {
    for (;;) {
        if (available() > 0) co_return CreditWait::Available;
        if (is_closed()) co_return CreditWait::Closed;
        co_await notify_.notified();
    }
}

awaitable<CreditWait> FlowWindow::wait_credit_timeout(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (available() > 0) co_return CreditWait::Available;
        if (is_closed()) co_return CreditWait::Closed;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero() || !co_await notify_.notified_for(left))
            co_return is_closed() ? CreditWait::Closed : CreditWait::TimedOut;
    }
}

}  // namespace nolt::core
