#include "common/secret.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nolt {
namespace {

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
    const std::vector<std::uint8_t> abc{1, 2, 3};
    const struct {
        std::vector<std::uint8_t> other;
        bool equal;
    } cases[] = {
        {{1, 2, 3}, true}, {{1, 2}, false}, {{1, 2, 3, 4}, false}, {{0, 2, 3}, false}, {{1, 2, 4}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(constant_time_equal(abc, c.other), c.equal);
    EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(SecretArray, TakeWipesTheSource) {
    std::array<std::uint8_t, 4> raw{9, 8, 7, 6};
    auto secret = SecretArray<4>::take(raw);
    EXPECT_EQ(raw, (std::array<std::uint8_t, 4>{}));
    EXPECT_EQ(secret[0], 9);
    EXPECT_EQ(secret[3], 6);
    auto copy = secret;
    EXPECT_TRUE(copy == secret);
    copy[1] = 0;
    EXPECT_FALSE(copy == secret);
}

TEST(SecretBytes, MovesLeaveNothingBehind) {
    SecretBytes a(std::vector<std::uint8_t>{1, 2, 3});
    SecretBytes b(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract
    EXPECT_EQ(b.size(), 3u);
    SecretBytes c(std::vector<std::uint8_t>{4});
    c = std::move(b);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c[2], 3);
    EXPECT_TRUE(c == SecretBytes(std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace nolt
