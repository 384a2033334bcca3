#include "platform/platform.hpp"

#include <gtest/gtest.h>

namespace nolt::platform {
namespace {

TEST(SystemError, PrintsAsTheSystemDoes) {
    const std::pair<std::uint32_t, std::string> cases[] = {
        {kErrorFileNotFound, "The system cannot find the file specified. (os error 2)"},
        {kErrorAccessDenied, "Access is denied. (os error 5)"},
        {19, "The media is write protected. (os error 19)"},
        {50, "The request is not supported. (os error 50)"},
        {120, "This function is not supported on this system. (os error 120)"},
        {128, "There are no child processes to wait for. (os error 128)"},
        {1234, "Unknown error (os error 1234)"},
        {hresult_from_win32(kErrorFileNotFound), "The system cannot find the file specified. (0x80070002)"},
        {hresult_from_win32(kErrorInvalidParameter), "The parameter is incorrect. (0x80070057)"},
        {kHresultFail, "Unspecified error (0x80004005)"},
        {0x8000FFFFu, "Unknown error (0x8000FFFF)"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(SystemError{code}.text(), text) << code;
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
