/*
 * Lets a coroutine sleep until a flow has send credit or is closed. Both waits loop over the same
 * checks, and add_credit and close change the state, then wake the waiter to check again.
 */
#include "client/transport/flow_window.hpp"

namespace nolt::client {

void FlowWindow::add_credit(std::size_t n) {
    credit_.add_credit(n);
    // The state changes before the wake-up, so a waiter between its check and its wait
    // finds the stored permit.
    notify_.notify_one();
}

void FlowWindow::close() {
    credit_.close();
    notify_.notify_one();
}

awaitable<CreditWait> FlowWindow::wait_credit() {
    for (;;) {
        if (available() > 0) co_return CreditWait::Available;
        if (is_closed()) co_return CreditWait::Closed;
        // A wake-up only means that something changed: add_credit(0) also wakes, and the loop then
        // waits again.
        co_await notify_.notified();
    }
}

awaitable<CreditWait> FlowWindow::wait_credit_timeout(std::chrono::steady_clock::duration limit) {
    // Fixed once, so wake-ups without credit do not extend the wait: with a limit of 5 s, one at 3
    // s leaves 2 s.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (available() > 0) co_return CreditWait::Available;
        if (is_closed()) co_return CreditWait::Closed;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            co_return is_closed() ? CreditWait::Closed : CreditWait::TimedOut;
        const bool notified = co_await notify_.notified_for(left);
        if (!notified) co_return is_closed() ? CreditWait::Closed : CreditWait::TimedOut;
    }
}

}  // namespace nolt::client
