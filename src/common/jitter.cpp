#include "common/jitter.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace nolt {

double apply_jitter(double value, double jitter) {
    if (!(jitter > 0)) return value;
    std::mt19937_64 rng(std::random_device{}());
    // Both ends of [1 − r, 1 + r] may be drawn.
    std::uniform_real_distribution<double> u(1.0 - jitter, std::nextafter(1.0 + jitter, 2.0 + jitter));
    return value * std::min(u(rng), 1.0 + jitter);
}

}  // namespace nolt
