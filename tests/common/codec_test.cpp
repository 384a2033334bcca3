#include "common/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolt {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesAndDecodesRfcVectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
        auto back = base64_decode(encoded);
        ASSERT_TRUE(back.ok()) << encoded;
        EXPECT_EQ(*back, bytes_of(plain));
    }
    // Every byte value survives, including the '+' and '/' symbols.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    auto back = base64_decode(base64_encode(all));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, all);
}

TEST(Base64, StrictDecodingReportsTheDecodersMessages) {
    const std::pair<const char*, const char*> cases[] = {
        {"Zg", "Invalid padding"},                                   // unpadded
        {"Zg=", "Invalid padding"},                                  // short padding
        {"Zm9vYmE", "Invalid padding"},
        {"Z", "Encoded text cannot have a 6-bit remainder."},
        {"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
        {"Zm9v Zg==", "Encoded text cannot have a 6-bit remainder."},  // blank inside
        {"Zm9v!", "Invalid byte 33, offset 4."},                      // a bad last byte wins over the length
        {"Zm!v", "Invalid byte 33, offset 2."},
        {"-_8=", "Invalid byte 45, offset 0."},                       // URL-safe alphabet
        {"Zg==Zg==", "Invalid byte 61, offset 2."},                   // padding in the middle
        {"Z===", "Invalid byte 61, offset 1."},                       // padding after one symbol
        {"Zm9vYmE=Zm9v", "Invalid byte 61, offset 7."},
        {"Zh==", "Invalid last symbol 104, offset 1."},               // spare bits set
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm9v\n", "Invalid byte 10, offset 4."},
    };
    for (auto [text, message] : cases) {
        auto r = base64_decode(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message(), message) << text;
    }
}

TEST(Base32, EncodesAndDecodesRfcVectorsWithoutPadding) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
    };
    for (auto [plain, encoded] : cases) {
        EXPECT_EQ(base32_encode(bytes_of(plain)), encoded);
        auto back = base32_decode(encoded);
        ASSERT_TRUE(back.ok()) << encoded;
        EXPECT_EQ(*back, bytes_of(plain));
    }
}

TEST(Base32, DecodingFailuresNameKindAndPosition) {
    const std::pair<const char*, const char*> cases[] = {
        {"M", "invalid length at 0"},
        {"MZX", "invalid length at 2"},
        {"MZXW6Y", "invalid length at 5"},
        {"M1!", "invalid length at 2"},  // the length is judged before any symbol
        {"MZ1Q", "invalid symbol at 2"},
        {"my", "invalid symbol at 0"},    // upper case only
        {"MY======", "invalid symbol at 2"},
        {"MZ", "non-zero trailing bits at 1"},
    };
    for (auto [text, message] : cases) {
        auto r = base32_decode(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message(), message) << text;
    }
}

TEST(Hex, RoundTripAndErrors) {
    EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0xAB, 0x7F}), "00ab7f");
    auto mixed = hex_decode("00aB7f");
    ASSERT_TRUE(mixed.ok());
    EXPECT_EQ(*mixed, (std::vector<std::uint8_t>{0x00, 0xAB, 0x7F}));
    EXPECT_EQ(hex_decode("0g").error().message(), "Invalid character 'g' at position 1");
    EXPECT_EQ(hex_decode("abc").error().message(), "Odd number of digits");
}

TEST(TrimUnicodeWhitespace, TrimsBothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {" \t abc \r\n", "abc"},
        {"\u00A0\u3000a b\u2029", "a b"},  // no-break space, ideographic space, paragraph separator
        {"\xEF\xBB\xBF" "abc", "\xEF\xBB\xBF" "abc"},  // a byte-order mark is not white space
        {"   ", ""},
        {"\xFF x \xFF", "\xFF x \xFF"},  // invalid UTF-8 stops the trim
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
}

}  // namespace
}  // namespace nolt
