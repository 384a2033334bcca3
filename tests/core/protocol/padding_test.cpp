/*
 * Tests the padding that hides the exact length of a message by filling it up to a multiple of
 * 1024 bytes, at most 16384. The result is the data, then the fill, then a two-byte big-endian
 * count of the fill bytes. pad and unpad return copies, while pad_tail grows a buffer in place and
 * unpadded returns a view, and both pairs must agree. Removal relies on the trailer alone and
 * accepts sizes that pad would not produce.
 */
#include "core/protocol/padding.hpp"

#include "support/protocol_hex.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace nolt::core {
namespace {

using test::hex;

// The values run from 1 and wrap to 0 after 255, so shifted or lost bytes show up, which a
// constant fill would hide.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{1});
    return v;
}

// The trailer takes 2 bytes, so 1022 is the largest input for the first bucket and leaves a fill
// of 0. With 1023 bytes the next bucket is needed, and the fill is 2048 - 1023 - 2 = 1023, or 03
// FF.
TEST(Padding, BucketAndTrailerFollowTheInputLength) {
    struct Case {
        std::size_t n;
        std::size_t padded;
        std::vector<std::uint8_t> trailer;
    };
    const Case cases[] = {
        {0, 1024, hex("03 FE")},     {1, 1024, hex("03 FD")},     {1022, 1024, hex("00 00")},
        {1023, 2048, hex("03 FF")},  {1024, 2048, hex("03 FE")},  {16382, 16384, hex("00 00")},
        {15360, 16384, hex("03 FE")}, {15361, 16384, hex("03 FD")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const auto input = counting(c.n);
        auto out = pad(input);
        ASSERT_TRUE(out.ok());
        ASSERT_EQ(out->size(), c.padded);
        EXPECT_TRUE(std::equal(input.begin(), input.end(), out->begin()));
        EXPECT_EQ(std::vector<std::uint8_t>(out->end() - 2, out->end()), c.trailer);
    }
}

// With no data the fill is zeros and not random, so the whole output can be compared: 1022 zero
// bytes and the count 0x03FE.
TEST(Padding, EmptyInputIsAllZeroFill) {
    auto out = pad({});
    ASSERT_TRUE(out.ok());
    std::vector<std::uint8_t> expected(1022, 0);
    expected.push_back(0x03);
    expected.push_back(0xFE);
    EXPECT_EQ(*out, expected);
}

TEST(Padding, FillIsFreshRandomEachCall) {
    const auto input = hex("AA");
    auto a = pad(input);
    auto b = pad(input);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->front(), b->front());
    EXPECT_EQ(std::vector<std::uint8_t>(a->end() - 2, a->end()), std::vector<std::uint8_t>(b->end() - 2, b->end()));
    // Only the fill is compared, 1024 - 1 - 2 = 1021 bytes. Two random runs of that length being
    // equal by chance is too unlikely to matter.
    EXPECT_NE(std::vector<std::uint8_t>(a->begin() + 1, a->end() - 2),
              std::vector<std::uint8_t>(b->begin() + 1, b->end() - 2));
}

TEST(Padding, InputsOverTheLargestBucketFail) {
    // 16383 is the first length that fails, since with its trailer it would need 16385 bytes. The
    // error reports the data limit of 16382, not the bucket size.
    for (std::size_t n : {16383u, 16384u, 70000u}) {
        auto out = pad(std::vector<std::uint8_t>(n, 7));
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), PaddingError::too_large(n, 16382));
        EXPECT_EQ(out.error().display(),
                  "data too large for padding: " + std::to_string(n) + " bytes exceeds max 16382");
    }
}

TEST(Padding, UnpadTakesAnyConsistentTrailer) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::optional<std::vector<std::uint8_t>> out;  // nullopt: the error below
        const char* error;
    };
    // The count may be at most the size less the 2 trailer bytes. For 61 62 63 a count of 3 leaves
    // empty data, and 4 is refused. The fill bytes themselves are not checked, so any values will
    // do.
    const Case cases[] = {
        {{}, std::nullopt, "data too short to contain padding"},
        {hex("00"), std::nullopt, "data too short to contain padding"},
        {hex("00 00"), hex(""), nullptr},
        {hex("00 01"), std::nullopt, "invalid padding length"},
        {hex("61 62 63 00 00"), hex("61 62 63"), nullptr},
        {hex("61 62 63 00 03"), hex(""), nullptr},
        {hex("61 62 63 00 04"), std::nullopt, "invalid padding length"},
        {hex("61 62 63 FF FF"), std::nullopt, "invalid padding length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        auto out = unpad(c.in);
        // Presence of the optional decides the branch, not its content: an empty vector is an
        // expected success.
        if (c.out) {
            ASSERT_TRUE(out.ok()) << out.error().display();
            EXPECT_EQ(*out, *c.out);
        } else {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error().display(), c.error);
        }
    }
}

TEST(Padding, RoundTripsEveryLengthNearBucketEdges) {
    for (std::size_t bucket = 1024; bucket <= 16384; bucket += 1024) {
        // The switch to the next bucket lies between bucket - 2 and bucket - 1, and this range
        // covers both sides of it. The upper bound is capped at 16382 so that the last bucket does
        // not run into inputs that pad refuses.
        for (std::size_t n = bucket - 4; n <= std::min<std::size_t>(bucket + 1, 16382); ++n) {
            const auto input = counting(n);
            auto padded = pad(input);
            ASSERT_TRUE(padded.ok()) << n;
            EXPECT_EQ(padded->size() % 1024, 0u);
            auto back = unpad(*padded);
            ASSERT_TRUE(back.ok()) << n;
            EXPECT_EQ(*back, input) << n;
        }
    }
    // A coarse sweep over the whole range covers lengths in the middle of buckets too.
    for (std::size_t n = 0; n <= 16382; n += 97) {
        auto padded = pad(counting(n));
        ASSERT_TRUE(padded.ok());
        EXPECT_EQ(*unpad(*padded), counting(n)) << n;
    }
}

// Padding in place behind a prefix gives what pad gives, and leaves the prefix alone;
// the view of the data part is what unpad copies.
TEST(Padding, InPlaceFormsAgreeWithTheCopyingOnes) {
    const auto prefix = hex("F0 F1 F2");
    for (std::size_t n : {0u, 1u, 1022u, 1023u, 9000u, 16382u, 16383u}) {
        SCOPED_TRACE(n);
        const auto input = counting(n);
        std::vector<std::uint8_t> buf = prefix;
        buf.insert(buf.end(), input.begin(), input.end());
        const auto copied = pad(input);
        // The second argument is where the data starts. The bucket depends on the data length
        // alone, so the 3 prefix bytes must not count towards it: 1022 bytes still pad to 1024.
        auto in_place = pad_tail(buf, prefix.size());
        ASSERT_EQ(in_place.ok(), copied.ok());
        if (!copied.ok()) {
            EXPECT_EQ(in_place.error(), copied.error());
            EXPECT_EQ(buf.size(), prefix.size() + n);  // untouched
            continue;
        }
        ASSERT_EQ(buf.size(), prefix.size() + copied->size());
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), buf.begin()));
        // Made after pad_tail because growing the vector may move its storage, which would leave
        // an earlier span dangling.
        const std::span<const std::uint8_t> padded(buf.data() + prefix.size(), copied->size());
        EXPECT_TRUE(std::equal(input.begin(), input.end(), padded.begin()));
        EXPECT_EQ(std::vector<std::uint8_t>(padded.end() - 2, padded.end()),
                  std::vector<std::uint8_t>(copied->end() - 2, copied->end()));
        // The fill is random for other lengths, so only data and trailer can be compared there.
        // Empty input has a zero fill, and the two outputs must be equal throughout.
        if (n == 0) {
            EXPECT_TRUE(std::equal(padded.begin(), padded.end(), copied->begin()));
        }
        auto view = unpadded(padded);
        ASSERT_TRUE(view.ok());
        // The same start address shows that the view lies in the padded buffer, so it is valid
        // only as long as that buffer is.
        EXPECT_EQ(view->data(), padded.data());
        EXPECT_EQ(std::vector<std::uint8_t>(view->begin(), view->end()), input);
    }
    // One input for each kind of failure: a single byte cannot hold a trailer, and 61 00 02 claims
    // 2 fill bytes where only 1 precedes the trailer.
    for (const auto& bad : {hex("00"), hex("61 00 02")}) {
        auto copied = unpad(bad);
        auto view = unpadded(bad);
        ASSERT_FALSE(copied.ok() || view.ok());
        EXPECT_EQ(view.error(), copied.error());
    }
}

}  // namespace
}  // namespace nolt::core
