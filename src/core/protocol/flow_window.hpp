#pragma once
// The send credit of one multiplexed flow, as plain arithmetic: the flow's pump takes
// credit before each data frame, the server's WindowUpdate grants add to it, closing
// marks it final. Safe to use from several threads; waiting for credit is the
// transport's business (client/transport/flow_window.hpp).
#include <atomic>
#include <cstddef>

namespace nolt::core {

inline constexpr std::size_t kInitialFlowWindow = 262144;

class FlowCredit {
public:
    FlowCredit() = default;
    FlowCredit(const FlowCredit&) = delete;
    FlowCredit& operator=(const FlowCredit&) = delete;

    // Takes up to `wanted` bytes of credit and returns the amount taken (0 when none).
    // A closed window still hands out what credit it holds.
    std::size_t try_take(std::size_t wanted);
    // Adds credit, saturating instead of wrapping.
    void add_credit(std::size_t n);
    // Final.
    void close() { closed_.store(true, std::memory_order_release); }
    std::size_t available() const { return credits_.load(std::memory_order_acquire); }
    bool is_closed() const { return closed_.load(std::memory_order_acquire); }

private:
    std::atomic<std::size_t> credits_{kInitialFlowWindow};
    std::atomic<bool> closed_{false};
};

}  // namespace nolt::core
