#include "common/untrusted.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace nolt {
namespace {

using namespace std::string_literals;

TEST(EscapeUntrusted, ControlsAndInvalidUtf8BecomeHexOthersStay) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"example.com:443", "example.com:443"},
        {"a\r\n2099-01-01 ERROR FORGED-LINE", "a\\x0d\\x0a2099-01-01 ERROR FORGED-LINE"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"nul\0byte"s, "nul\\x00byte"},
        {"tab\there\x7f", "tab\\x09here\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        // Printable ASCII edges, a backslash and valid UTF-8 pass unchanged.
        {" ~\\x41", " ~\\x41"},
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0"},
        // C1 controls: U+0080, U+009B (CSI) and U+009F; U+00A0 right after them is not one.
        {"\xc2\x80\xc2\x9b\xc2\x9f", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},
        // The line and paragraph separators U+2028 and U+2029; U+2027 and U+2030 around
        // them are ordinary characters.
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\xe2\\x80\\xa8" "b\\xe2\\x80\\xa9" "c"},
        {"\xe2\x80\xa7\xe2\x80\xb0", "\xe2\x80\xa7\xe2\x80\xb0"},
        // Invalid UTF-8: a stray continuation, a lone lead before ASCII, an overlong form,
        // a surrogate, past U+10FFFF, and a sequence cut off by the end.
        {"a\x80z", "a\\x80z"},
        {"\xc3(", "\\xc3("},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xff", "\\xff"},
        {"ok\xe2\x82", "ok\\xe2\\x82"},
        {"\xe2\x82\xac\xe2\x82", "\xe2\x82\xac\\xe2\\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_untrusted(c.in), c.out) << c.out;
        // Escaping is a fixed point: escaping again changes nothing.
        EXPECT_EQ(escape_untrusted(c.out), c.out) << c.out;
        EXPECT_EQ(fmt::format("[{}]", untrusted(c.in)), "[" + c.out + "]");
    }
}

// A bounded text keeps its first bytes, never a character cut in two, and says how long it was.
TEST(EscapeUntrusted, BoundedTextIsCutAtACharacterAndCounted) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef\u2026 (7 bytes in all)"},
        {"a\n" + std::string(100, 'x'), 3, "a\\x0ax\u2026 (102 bytes in all)"},
        {"ab\ncd", 4, "ab\\x0ac\u2026 (5 bytes in all)"},
        // The bound falls inside U+20AC (3 bytes) and inside U+1F600 (4 bytes): cut before it.
        {"ab\xe2\x82\xac!", 3, "ab\u2026 (6 bytes in all)"},
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 6, "\xf0\x9f\x98\x80\u2026 (8 bytes in all)"},
        // Stray continuation bytes: at most three are stepped back over.
        {"a\x80\x80\x80\x80\x80", 5, "a\\x80\u2026 (6 bytes in all)"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", untrusted(c.in, c.max)), c.out) << c.in;
}

TEST(EscapeUntrusted, FormatSpecsApplyToTheEscapedText) {
    EXPECT_EQ(fmt::format("{:>6}|", untrusted("\n")), "  \\x0a|");
}

// Through the logging macros: one event stays one line however the text is made.
TEST(EscapeUntrusted, ForgedLineStaysInsideItsEvent) {
    auto out = std::make_shared<std::ostringstream>();
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(log::make_console_logger(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out),
                                                        log::Style{false, false, false}, log::Level::info));
    const std::string host = "x\r\n2099-01-01 ERROR FORGED-LINE\x1b]0;t\x07";
    NOLT_INFO("Blocking {}", untrusted(host), log::field("host", untrusted(host)));
    spdlog::set_default_logger(previous);
    const std::string text = out->str();
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_TRUE(text.ends_with(
        " INFO Blocking x\\x0d\\x0a2099-01-01 ERROR FORGED-LINE\\x1b]0;t\\x07 "
        "host=x\\x0d\\x0a2099-01-01 ERROR FORGED-LINE\\x1b]0;t\\x07\n"))
        << text;
}

}  // namespace
}  // namespace nolt
