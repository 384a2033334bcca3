#include "common/binary.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace nolt::bin {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

struct Sample {
    std::uint8_t a = 0;
    std::uint16_t b = 0;
    std::uint32_t c = 0;
    std::uint64_t d = 0;
    std::optional<std::uint16_t> e;
    std::string f;
    template <typename W>
    void write(W& w) const {
        w.u8(a);
        w.u16(b);
        w.u32(c);
        w.u64(d);
        w.option_tag(e.has_value());
        if (e) w.u16(*e);
        w.text(f);
    }
};

TEST(Binary, FieldsInOrderLittleEndianAtNaturalWidth) {
    Sample s{0x01, 0x0203, 0x04050607, 0x08090A0B0C0D0E0F, 0x1122, "hi"};
    const auto expected = bytes({0x01, 0x03, 0x02, 0x07, 0x06, 0x05, 0x04, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A,
                                 0x09, 0x08, 0x01, 0x22, 0x11, 2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'});
    auto out = encode(s);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.capacity(), out.size());

    Reader r(expected);
    EXPECT_EQ(*r.u8(), 0x01);
    EXPECT_EQ(*r.u16(), 0x0203);
    EXPECT_EQ(*r.u32(), 0x04050607u);
    EXPECT_EQ(*r.u64(), 0x08090A0B0C0D0E0Fu);
    EXPECT_TRUE(*r.option_tag());
    EXPECT_EQ(*r.u16(), 0x1122);
    EXPECT_EQ(*r.text(), "hi");
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.u8().error().to_string(), "io error: unexpected end of file");
}

TEST(Binary, LengthPrefixBeyondTheInputFailsAsEndOfFile) {
    for (std::uint64_t len : {std::uint64_t{3}, std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
        std::vector<std::uint8_t> in;
        for (int i = 0; i < 8; ++i) in.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
        in.push_back('a');
        in.push_back('b');
        EXPECT_EQ(Reader(in).byte_string().error(), BinError::unexpected_eof());
        EXPECT_EQ(Reader(in).text().error(), BinError::unexpected_eof());
    }
}

TEST(Binary, ErrorTexts) {
    struct Case {
        BinError e;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {BinError::unexpected_eof(), "io error: unexpected end of file", "Io(Kind(UnexpectedEof))"},
        {BinError::invalid_tag(2), "tag for enum is not valid, found 2", "InvalidTagEncoding(2)"},
        {BinError::invalid_bool(7), "invalid u8 while decoding bool, expected 0 or 1, found 7", "InvalidBoolEncoding(7)"},
        {BinError::size_limit(), "the size limit has been reached", "SizeLimit"},
        {BinError::custom("x"), "x", "Custom(\"x\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.to_string(), c.display);
        EXPECT_EQ(c.e.debug(), c.debug);
    }
}

TEST(Binary, Utf8Validation) {
    struct Case {
        std::vector<std::uint8_t> in;
        const char* error;  // nullptr: valid
    };
    const Case cases[] = {
        {bytes({'a', 0xC3, 0xA9}), nullptr},                                  // é
        {bytes({0xF0, 0x9F, 0x98, 0x80}), nullptr},                           // U+1F600
        {bytes({'a', 'b', 0xC3}), "incomplete utf-8 byte sequence from index 2"},
        {bytes({0xC3, 0x28}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {bytes({0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},
        {bytes({0xC0, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong
        {bytes({0xED, 0xA0, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {bytes({'x', 0xE2, 0x82, 0x28}), "invalid utf-8 sequence of 2 bytes from index 1"},
        {bytes({0xF0, 0x9F, 0x98, 0x28}), "invalid utf-8 sequence of 3 bytes from index 0"},
        {bytes({0xF4, 0x90, 0x80, 0x80}), "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
        {bytes({0xF0, 0x9F, 0x98}), "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& c : cases) {
        auto e = utf8_error(c.in);
        if (!c.error) {
            EXPECT_FALSE(e.has_value()) << *e;
        } else {
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(*e, c.error);
        }
    }
}

}  // namespace
}  // namespace nolt::bin
