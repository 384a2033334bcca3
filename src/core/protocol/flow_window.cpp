/*
 * Takes and adds send credit with compare-and-swap loops, so concurrent callers neither lose a
 * grant nor spend the same credit twice.
 */
#include "core/protocol/flow_window.hpp"

#include <algorithm>
#include <limits>

namespace nolt::core {

std::size_t FlowCredit::try_take(std::size_t wanted) {
    std::size_t current = credits_.load(std::memory_order_acquire);
    while (current != 0) {
        const std::size_t take = std::min(current, wanted);
        // A failed exchange reloads current, so the amount is worked out again: 100 available and
        // 150 wanted takes 100.
        if (credits_.compare_exchange_weak(current, current - take, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return take;
    }
    return 0;
}

void FlowCredit::add_credit(std::size_t n) {
    std::size_t current = credits_.load(std::memory_order_acquire);
    for (;;) {
        // Compares by subtraction because the sum itself could wrap.
        const std::size_t next =
            n > std::numeric_limits<std::size_t>::max() - current ? std::numeric_limits<std::size_t>::max() : current + n;
        if (credits_.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
}

}  // namespace nolt::core
