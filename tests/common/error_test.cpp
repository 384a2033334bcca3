#include "common/error.hpp"
#include "common/result.hpp"

#include <gtest/gtest.h>

namespace nolt {
namespace {

TEST(ErrorChain, PrintsAsMainShowsItAndOnOneLine) {
    struct Case {
        std::vector<std::string> chain;  // outermost first
        std::string expected;
        std::string one_line;
    };
    const Case cases[] = {
        {{"only"}, "only", "only"},
        {{"Failed to connect to a:1", "refused"}, "Failed to connect to a:1\n\nCaused by:\n    refused",
         "Failed to connect to a:1: refused"},
        {{"top", "middle", "bottom"}, "top\n\nCaused by:\n    0: middle\n    1: bottom", "top: middle: bottom"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Error::from_chain(c.chain).format_chain(), c.expected);
        EXPECT_EQ(Error::from_chain(c.chain).one_line(), c.one_line);
    }
}

TEST(ErrorChain, ContextWrapsOutermost) {
    Error e = Error("inner").context("middle").context("outer");
    EXPECT_EQ(e.message(), "outer");
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "middle", "inner"}));
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"middle", "inner"}));
}

Result<int> parse_positive(int v) {
    if (v <= 0) return fail(Error("not positive"));
    return v;
}

Result<int> doubled(int v) {
    NOLT_TRY(int x, parse_positive(v).context("Failed to read the value"));
    return x * 2;
}

TEST(ResultType, PropagatesWithContext) {
    auto good = doubled(4);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 8);
    auto bad = doubled(-1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().chain(), (std::vector<std::string>{"Failed to read the value", "not positive"}));
}

}  // namespace
}  // namespace nolt
