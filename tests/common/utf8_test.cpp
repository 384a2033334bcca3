#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nolt::utf8 {
namespace {

TEST(Utf8, DecodesEveryLengthAtItsBoundaries) {
    const std::pair<std::string, char32_t> cases[] = {
        {"\x7f", 0x7F},           {"\xc2\x80", 0x80},         {"\xdf\xbf", 0x7FF},
        {"\xe0\xa0\x80", 0x800},  {"\xed\x9f\xbf", 0xD7FF},   {"\xee\x80\x80", 0xE000},
        {"\xef\xbf\xbf", 0xFFFF}, {"\xf0\x90\x80\x80", 0x10000}, {"\xf4\x8f\xbf\xbf", 0x10FFFF},
    };
    for (const auto& [text, cp] : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(cp));
        const Decoded d = decode(text, 0);
        EXPECT_EQ(d.code_point, cp);
        EXPECT_EQ(d.length, text.size());
        const Decoded back = decode_before("a" + text, text.size() + 1);
        EXPECT_EQ(back.code_point, cp);
        EXPECT_EQ(back.length, text.size());
        std::string encoded;
        append(encoded, cp);
        EXPECT_EQ(encoded, text);
    }
}

TEST(Utf8, FindsTheFirstErrorAndHowManyBytesItSpans) {
    struct Case {
        std::string text;
        std::size_t valid_up_to;
        std::size_t error_length;  // 0: cut short
    };
    const Case cases[] = {
        {"ab\x80", 2, 1},                  // a stray continuation byte
        {"\xc0\x80", 0, 1},                // overlong two-byte form
        {"\xc1\xbf", 0, 1},
        {"\xe0\x9f\xbf", 0, 1},            // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", 0, 1},        // overlong four-byte form
        {"\xed\xa0\x80", 0, 1},            // a surrogate
        {"\xf4\x90\x80\x80", 0, 1},        // past U+10FFFF
        {"\xf5\x80\x80\x80", 0, 1},
        {"x\xe2\x82(", 1, 2},              // a three-byte form broken at its third byte
        {"\xf0\x9f\x98(", 0, 3},
        {"\xf0\x9f\x98", 0, 0},            // the text ends inside a sequence
        {"\xe2\x82", 0, 0},
        {"ok\xc3", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_error(c.text), (Utf8Error{c.valid_up_to, c.error_length}));
        EXPECT_FALSE(is_valid(c.text));
    }
    EXPECT_TRUE(is_valid(""));
    EXPECT_TRUE(is_valid("plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
    // A sequence that does not end exactly at the given place is none.
    EXPECT_FALSE(decode_before("\xe2\x82\xac", 2).ok());
    EXPECT_FALSE(decode_before("\x80\x80\x80\x80\x80", 5).ok());
    EXPECT_FALSE(decode_before("", 0).ok());
}

}  // namespace
TEST(Utf8, LossyRepairReplacesEachMaximalInvalidPartOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},            // a sequence cut short counts once
        {"x\xF0\x9F\x98", "x\xEF\xBF\xBD"},              // cut off by the end of the text
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(to_valid_lossy(in), want) << in;
}

}  // namespace nolt::utf8

namespace nolt::utf8 {
namespace {

TEST(Utf8, PrefixLengthNeverSplitsACharacter) {
    const struct {
        std::string text;
        std::size_t max_bytes;
        std::size_t want;
    } cases[] = {
        {"abc", 5, 3},                                   // shorter: whole
        {"abc", 3, 3},                                   // exactly the bound
        {"ab\xe2\x82\xac!", 3, 2},                       // inside a 3-byte character
        {"ab\xe2\x82\xac!", 5, 5},                       // just after it
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 7, 4},      // inside a 4-byte one
        {"a\x80\x80\x80\x80\x80", 5, 2},                 // stray continuation bytes: three back at most
        {"\x80\x80", 1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(prefix_length(c.text, c.max_bytes), c.want) << c.text << " / " << c.max_bytes;
}

}  // namespace
}  // namespace nolt::utf8
