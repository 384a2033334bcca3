/*
 * Decodes little-endian fields from a borrowed byte span and turns decoding failures into error
 * text. The integer reads, byte strings and texts all go through Reader::raw, which does the
 * bounds check and moves the cursor, so fields must be read in the order they were written. Errors
 * come back as values, and a failed composite read does not rewind what it already consumed.
 */
#include "common/binary.hpp"

#include "common/utf8.hpp"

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
        // Leaves the switch so that the bare detail is returned without a prefix.
        case Kind::Custom: break;
    }
    return detail_;
}

std::string BinError::debug() const {
    switch (kind_) {
        case Kind::Io:
            // The end-of-input case is recognised by its text alone, so this literal must stay
            // identical to the one in unexpected_eof().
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
    // Comparing with remaining() rather than testing pos_ + n keeps a huge n from wrapping around.
    // On failure pos_ stays where it was.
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
    // Byte i lands at bit 8 * i, so 34 12 (hex) reads as 0x1234. Widening to T before the shift
    // matters for 64-bit values, where shifting a promoted int by 32 or more would be undefined.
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
    // Cannot fail after the check above, so the result is used untested; the cast loses nothing
    // because the length fits in the remaining input.
    auto b = raw(static_cast<std::size_t>(*len));
    return std::vector<std::uint8_t>(b->begin(), b->end());
}

BinResult<std::string> Reader::text() {
    auto len = u64();
    if (!len) return fail(std::move(len).error());
    if (*len > remaining()) return fail(BinError::unexpected_eof());
    auto b = raw(static_cast<std::size_t>(*len));
    // Validated on the borrowed bytes, before the string is built; by now the cursor is already
    // past the text.
    if (auto e = utf8_error(*b)) return fail(BinError::invalid_utf8(*e));
    return std::string(b->begin(), b->end());
}

BinResult<bool> Reader::option_tag() {
    auto t = u8();
    if (!t) return fail(std::move(t).error());
    // A tag of 7 yields InvalidTag carrying 7, with the byte already consumed.
    if (*t > 1) return fail(BinError::invalid_tag(*t));
    return *t == 1;
}

std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
    const auto e = utf8::first_error(s);
    if (!e) return std::nullopt;
    // A zero error_length selects the wording for a sequence cut short, which has no count of bad
    // bytes to report.
    if (e->error_length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", e->valid_up_to);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e->error_length, e->valid_up_to);
}

}  // namespace nolt::bin
