#include "client/main/status_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace nolt::client {
namespace {

TEST(StatusFormat, Numbers) {
    struct Case {
        std::uint64_t value;
        const char* bytes;
        const char* count;
        const char* hms;
    };
    const Case cases[] = {
        {0, "0.00 B", "0", "00:00:00"},
        {999, "999.00 B", "999", "00:16:39"},
        {1000, "1000.00 B", "1,000", "00:16:40"},
        {1023, "1023.00 B", "1,023", "00:17:03"},
        {1024, "1.00 KB", "1,024", "00:17:04"},
        {1536, "1.50 KB", "1,536", "00:25:36"},
        {3661, "3.58 KB", "3,661", "01:01:01"},
        {360000, "351.56 KB", "360,000", "100:00:00"},
        {1234567, "1.18 MB", "1,234,567", "342:56:07"},
        {1ULL << 50, "1024.00 TB", "1,125,899,906,842,624", "312749974122:57:04"},
        {std::numeric_limits<std::uint64_t>::max(), "16777216.00 TB", "18,446,744,073,709,551,615",
         "5124095576030431:00:15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(format_bytes(c.value), c.bytes);
        EXPECT_EQ(format_count(c.value), c.count);
        EXPECT_EQ(format_duration_hms(c.value), c.hms);
    }
}

TEST(StatusFormat, Timestamps) {
    struct Case {
        std::uint64_t secs;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01 00:00:00"},
        {86400, "1970-01-02 00:00:00"},
        {1709312709, "2024-03-01 17:05:09"},
        {951782400, "2000-02-29 00:00:00"},
        {253402300799, "9999-12-31 23:59:59"},
        {253402300800, "+10000-01-01 00:00:00"},
        {std::numeric_limits<std::uint64_t>::max(), "1969-12-31 23:59:59"},  // read as -1
        {1ULL << 63, "1970-01-01 00:00:00"},                                  // no representable date
        {static_cast<std::uint64_t>(-62135596800LL), "0001-01-01 00:00:00"},
        {static_cast<std::uint64_t>(-62135596801LL), "0000-12-31 23:59:59"},
        // Year 262142 is the last one that prints; one year later falls back to the epoch.
        {8210266876799ULL, "+262142-12-31 23:59:59"},
        {8210266876800ULL, "1970-01-01 00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        EXPECT_EQ(format_unix_timestamp(c.secs), c.text);
    }
}

TEST(StatusFormat, TasklistMatchesWholeNumbers) {
    const std::string out = "nolt.exe                      1234 Console                    1     10,000 K\r\n";
    struct Case {
        std::uint32_t pid;
        bool found;
    };
    const Case cases[] = {{1234, true}, {12, false}, {234, false}, {123, false}, {1, true}, {10, true},
                          {0, false},   {5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid);
        EXPECT_EQ(tasklist_has_pid(c.pid, out), c.found);
    }
    EXPECT_FALSE(tasklist_has_pid(1234, "INFO: No tasks are running which match the specified criteria.\r\n"));
    EXPECT_TRUE(tasklist_has_pid(7, "7"));
}

}  // namespace
}  // namespace nolt::client
