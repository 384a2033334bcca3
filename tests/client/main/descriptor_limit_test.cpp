// Raising the open-file limit at start: what is asked of the system for each answer it
// gives, and the real limit of this process afterwards.
#include "client/main/descriptor_limit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace nolt::client {
namespace {

TEST(DescriptorLimit, SoftLimitRisesToTheHardOneOrTheSystemCeiling) {
    struct Case {
        rlim_t soft, hard;
        std::optional<std::uint64_t> ceiling;
        std::optional<rlim_t> set_to;  // the soft limit asked for; none: nothing asked
    };
    const std::vector<Case> cases = {
        {1024, 524288, 1048576, 524288},
        {4096, 4096, 1048576, std::nullopt},
        {8192, 4096, 1048576, std::nullopt},  // never lowered
        {1024, RLIM_INFINITY, 1048576, 1048576},
        {1024, RLIM_INFINITY, std::nullopt, std::nullopt},
        {RLIM_INFINITY, RLIM_INFINITY, 1048576, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<rlimit> asked;
        DescriptorLimitOps ops{
            [&](rlimit& l) {
                l.rlim_cur = c.soft;
                l.rlim_max = c.hard;
                return 0;
            },
            [&](const rlimit& l) {
                asked.push_back(l);
                return 0;
            },
            [&] { return c.ceiling; },
        };
        auto got = raise_descriptor_limit(ops);
        ASSERT_TRUE(got.ok()) << c.soft << " " << c.hard;
        EXPECT_EQ(got->before, c.soft);
        ASSERT_EQ(asked.size(), c.set_to ? 1u : 0u) << c.soft << " " << c.hard;
        if (c.set_to) {
            EXPECT_EQ(asked[0].rlim_cur, *c.set_to);
            EXPECT_EQ(asked[0].rlim_max, c.hard);  // the hard limit stays
            EXPECT_EQ(got->after, *c.set_to);
        } else {
            EXPECT_EQ(got->after, c.soft);
        }
    }
}

TEST(DescriptorLimit, SystemRefusalsAreReported) {
    for (bool get_fails : {true, false}) {
        DescriptorLimitOps ops{
            [&](rlimit& l) {
                l.rlim_cur = 1024;
                l.rlim_max = 4096;
                errno = EINVAL;
                return get_fails ? -1 : 0;
            },
            [](const rlimit&) {
                errno = EPERM;
                return -1;
            },
            [] { return std::optional<std::uint64_t>(1048576); },
        };
        auto got = raise_descriptor_limit(ops);
        ASSERT_FALSE(got.ok()) << get_fails;
        EXPECT_EQ(got.error().message(), std::generic_category().message(get_fails ? EINVAL : EPERM));
    }
}

TEST(DescriptorLimit, ThisProcessGetsItsHardLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to raise to";
    rlimit lowered = saved;
    lowered.rlim_cur = saved.rlim_max / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto got = raise_descriptor_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->before, lowered.rlim_cur);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(got->after, saved.rlim_max);
}

}  // namespace
}  // namespace nolt::client
