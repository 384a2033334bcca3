#include "common/binary.hpp"

#include <fmt/format.h>

namespace nolt::bin {

BinError BinError::unexpected_eof() { return io("unexpected end of file"); }
BinError BinError::io(std::string detail) { return {Kind::Io, std::move(detail), 0}; }
BinError BinError::invalid_utf8(std::string detail) { return {Kind::InvalidUtf8, std::move(detail), 0}; }
BinError BinError::invalid_bool(std::uint8_t value) { return {Kind::InvalidBool, {}, value}; }
BinError BinError::invalid_tag(std::uint64_t value) { return {Kind::InvalidTag, {}, value}; }
BinError BinError::size_limit() { return {Kind::SizeLimit, {}, 0}; }
BinError BinError::custom(std::string text) { return {Kind::Custom, std::move(text), 0}; }

std::string BinError::to_string() const {
    switch (kind_) {
        case Kind::Io: return "io error: " + detail_;
        case Kind::InvalidUtf8: return "string is not valid utf8: " + detail_;
        case Kind::InvalidBool:
            return fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", value_);
        case Kind::InvalidTag: return fmt::format("tag for enum is not valid, found {}", value_);
        case Kind::SizeLimit: return "the size limit has been reached";
        case Kind::Custom: break;
    }
    return detail_;
}

std::string BinError::debug() const {
    switch (kind_) {
        case Kind::Io:
            if (detail_ == "unexpected end of file") return "Io(Kind(UnexpectedEof))";
            return fmt::format("Io({:?})", detail_);
        case Kind::InvalidUtf8: return fmt::format("InvalidUtf8Encoding({:?})", detail_);
        case Kind::InvalidBool: return fmt::format("InvalidBoolEncoding({})", value_);
        case Kind::InvalidTag: return fmt::format("InvalidTagEncoding({})", value_);
        case Kind::SizeLimit: return "SizeLimit";
        case Kind::Custom: break;
    }
    return fmt::format("Custom({:?})", detail_);
}

BinResult<std::span<const std::uint8_t>> Reader::raw(std::size_t n) {
    if (n > remaining()) return fail(BinError::unexpected_eof());
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
}

namespace {
template <typename T>
BinResult<T> read_le(Reader& r) {
    auto b = r.raw(sizeof(T));
    if (!b) return fail(std::move(b).error());
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>((*b)[i]) << (8 * i));
    return v;
}
}  // namespace

BinResult<std::uint8_t> Reader::u8() { return read_le<std::uint8_t>(*this); }
BinResult<std::uint16_t> Reader::u16() { return read_le<std::uint16_t>(*this); }
BinResult<std::uint32_t> Reader::u32() { return read_le<std::uint32_t>(*this); }
BinResult<std::uint64_t> Reader::u64() { return read_le<std::uint64_t>(*this); }
BinResult<std::uint32_t> Reader::variant() { return u32(); }

BinResult<std::vector<std::uint8_t>> Reader::byte_string() {
    auto len = u64();
    if (!len) return fail(std::move(len).error());
    // Checked before allocating: a peer's length must not choose our allocation size.
    if (*len > remaining()) return fail(BinError::unexpected_eof());
    auto b = raw(static_cast<std::size_t>(*len));
    return std::vector<std::uint8_t>(b->begin(), b->end());
}

BinResult<std::string> Reader::text() {
    auto len = u64();
    if (!len) return fail(std::move(len).error());
    if (*len > remaining()) return fail(BinError::unexpected_eof());
    auto b = raw(static_cast<std::size_t>(*len));
    if (auto e = utf8_error(*b)) return fail(BinError::invalid_utf8(*e));
    return std::string(b->begin(), b->end());
}

BinResult<bool> Reader::option_tag() {
    auto t = u8();
    if (!t) return fail(std::move(t).error());
    if (*t > 1) return fail(BinError::invalid_tag(*t));
    return *t == 1;
}

std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
    while (i < n) {
        const std::uint8_t b0 = s[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        // len 0: the input ended inside the sequence.
        auto bad = [&](std::size_t len) -> std::string {
            if (len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", start);
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, start);
        };
        int width = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) width = 2;
        else if (b0 >= 0xE0 && b0 <= 0xEF) width = 3;
        else if (b0 >= 0xF0 && b0 <= 0xF4) width = 4;
        if (width == 0) return bad(1);
        if (i + 1 >= n) return bad(0);
        const std::uint8_t b1 = s[i + 1];
        bool ok1 = cont(b1);
        if (width == 3) {
            ok1 = (b0 == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) || (b0 == 0xED && b1 >= 0x80 && b1 <= 0x9F) ||
                  (b0 != 0xE0 && b0 != 0xED && cont(b1));
        } else if (width == 4) {
            ok1 = (b0 == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) || (b0 == 0xF4 && b1 >= 0x80 && b1 <= 0x8F) ||
                  (b0 != 0xF0 && b0 != 0xF4 && cont(b1));
        }
        if (!ok1) return bad(1);
        for (int k = 2; k < width; ++k) {
            if (i + k >= n) return bad(0);
            if (!cont(s[i + k])) return bad(static_cast<std::size_t>(k));
        }
        i += static_cast<std::size_t>(width);
    }
    return std::nullopt;
}

}  // namespace nolt::bin
