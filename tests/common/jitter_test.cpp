#include "common/jitter.hpp"

#include <gtest/gtest.h>

namespace nolt {
namespace {

TEST(Jitter, StaysWithinTheSpreadAndReachesBothSides) {
    EXPECT_EQ(apply_jitter(1234.5, 0), 1234.5);
    EXPECT_EQ(apply_jitter(1234.5, -0.5), 1234.5);
    double low = 1000, high = 1000;
    for (int i = 0; i < 1000; ++i) {
        const double v = apply_jitter(1000, 0.2);
        EXPECT_GE(v, 800.0);
        EXPECT_LE(v, 1200.0);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // A thousand draws of a uniform spread land in its outer tenths on both sides.
    EXPECT_LT(low, 820.0);
    EXPECT_GT(high, 1180.0);
}

}  // namespace
}  // namespace nolt
