#pragma once
// The order in which a loop looks at the things that are ready at once: a fresh random
// permutation each time, so no source is preferred and none starves another.
#include <array>
#include <cstdint>
#include <numeric>
#include <random>

namespace nolt::client {

template <std::size_t N = 3>
class SelectOrderOf {
public:
    SelectOrderOf() : rng_(std::random_device{}()) {}
    const std::array<int, N>& next() {
        std::iota(order_.begin(), order_.end(), 0);
        for (std::size_t i = N - 1; i > 0; --i) {
            std::uniform_int_distribution<std::size_t> pick(0, i);
            std::swap(order_[i], order_[pick(rng_)]);
        }
        return order_;
    }

private:
    std::minstd_rand rng_;
    std::array<int, N> order_{};
};

using SelectOrder = SelectOrderOf<3>;

}  // namespace nolt::client
