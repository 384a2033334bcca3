#include "split_tunnel/name_set.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nolt::split_tunnel {
namespace {

// Names are kept whole whatever their length (one longer than a block gets a block of its
// own), a copy holds names of its own, and equality does not depend on the order.
TEST(NameSet, KeepsEveryNameWholeAndCopiesOwnTheirNames) {
    const std::string huge(std::size_t{3} << 20, 'h');
    NameSet set;
    EXPECT_TRUE(set.insert("a.test"));
    EXPECT_FALSE(set.insert(std::string("a.test")));
    EXPECT_TRUE(set.insert(huge));
    EXPECT_TRUE(set.insert(""));
    for (int i = 0; i < 300000; ++i) set.insert("n" + std::to_string(i) + ".test");
    EXPECT_EQ(set.size(), 300003u);
    EXPECT_TRUE(set.contains(huge));
    EXPECT_TRUE(set.contains("n299999.test"));
    EXPECT_TRUE(set.contains(""));
    EXPECT_FALSE(set.contains("a.tes"));

    NameSet copy = set;
    set = NameSet{"only.test"};
    EXPECT_EQ(copy.size(), 300003u);
    EXPECT_TRUE(copy.contains(huge));
    EXPECT_TRUE(copy.contains("n12345.test"));
    EXPECT_EQ(set, (NameSet{"only.test"}));

    EXPECT_EQ((NameSet{"x", "y"}), (NameSet{"y", "x", "y"}));
    EXPECT_NE((NameSet{"x", "y"}), (NameSet{"x", "z"}));
    EXPECT_NE((NameSet{"x"}), (NameSet{"x", "z"}));
}

}  // namespace
}  // namespace nolt::split_tunnel
