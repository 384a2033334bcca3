#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace nolt::platform {
namespace {

// The system's words, then the code: "(os error N)" for a Win32 error, "(0x...)" for an
// HRESULT, which reads as its Win32 error when it is one. (The words: each target's test.)
TEST(SystemError, PrintsTheSystemsWordsThenTheCode) {
    for (const std::uint32_t code : {kErrorFileNotFound, kErrorAccessDenied, 53u, 123u, 161u, 183u}) {
        const std::string text = SystemError{code}.text();
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        ASSERT_TRUE(text.ends_with(suffix)) << text;
        const std::string words = text.substr(0, text.size() - suffix.size());
        EXPECT_FALSE(words.empty()) << code;
        EXPECT_NE(words, "Unknown error") << code;
        EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(words.back(), ' ') << text;
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", hresult_from_win32(code));
        EXPECT_EQ(SystemError{hresult_from_win32(code)}.text(), words + " (" + hex + ")");
    }
    EXPECT_EQ(SystemError{0x7FFFFFFFu}.text(), "Unknown error (os error 2147483647)");
    EXPECT_EQ(SystemError{0x8FFFFFFFu}.text(), "Unknown error (0x8FFFFFFF)");
    EXPECT_EQ(hresult_from_win32(0), 0u);
}

// Linux path bytes reach callers as Windows text: valid UTF-8 becomes valid UTF-16,
// anything else becomes text that is not valid UTF-16 but still names the same path.
TEST(WideText, PathBytesRoundTripAndStrictConversionRejectsStrayBytes) {
    struct Case {
        std::string bytes;
        std::u16string wide;
        bool valid;
    };
    const Case cases[] = {
        {"/home/ann/.config", u"/home/ann/.config", true},
        {"/home/\xC3\xA9l\xC3\xA8ve", u"/home/\u00E9l\u00E8ve", true},
        {"/data/\xF0\x9F\x98\x80", u"/data/\U0001F600", true},
        {"/bad/\xFF", u"/bad/\xDCFF", false},
        {"/cut/\xE2\x82", u"/cut/\xDCE2\xDC82", false},
        {"/overlong/\xC0\xAF", u"/overlong/\xDCC0\xDCAF", false},
        {"/surrogate/\xED\xA0\x80", u"/surrogate/\xDCED\xDCA0\xDC80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(widen_path(c.bytes), c.wide) << c.bytes;
        EXPECT_EQ(narrow_path(c.wide), c.bytes) << c.bytes;
        auto strict = utf16_to_utf8(c.wide);
        EXPECT_EQ(strict.has_value(), c.valid) << c.bytes;
        if (c.valid) {
            EXPECT_EQ(*strict, c.bytes);
        }
    }
    EXPECT_EQ(utf16_to_utf8(u"\xD800"), std::nullopt);  // a high surrogate alone
    EXPECT_EQ(narrow_path(u"a\xD800"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace nolt::platform
