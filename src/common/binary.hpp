#pragma once
// The compact fixed-width binary encoding of the protocol's records: fields in order,
// integers little-endian at their natural width, fixed arrays raw, byte strings and texts
// behind a u64 little-endian length, optional values behind a tag byte 0/1, enumerations
// behind a u32 little-endian variant index. Nothing marks the end of a record; a reader
// ignores whatever follows the last field.
//
// A record writes itself through a template `write(W&)` so that the same code first
// counts the exact size (SizeCounter) and then fills one buffer of that size (Writer).
#include "common/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::bin {

// The encoding's error. Its display text is what the record layers show unchanged.
class BinError {
public:
    enum class Kind {
        Io,           // "io error: {detail}" — the input ended early
        InvalidUtf8,  // "string is not valid utf8: {detail}"
        InvalidBool,  // "invalid u8 while decoding bool, expected 0 or 1, found {value}"
        InvalidTag,   // "tag for enum is not valid, found {value}"
        SizeLimit,    // "the size limit has been reached"
        Custom,       // the detail text as it is
    };

    BinError() = default;  // Custom with an empty text; only as a placeholder
    static BinError unexpected_eof();  // Io, "unexpected end of file"
    static BinError io(std::string detail);
    static BinError invalid_utf8(std::string detail);
    static BinError invalid_bool(std::uint8_t value);
    static BinError invalid_tag(std::uint64_t value);
    static BinError size_limit();
    static BinError custom(std::string text);

    Kind kind() const { return kind_; }
    // Display text.
    std::string to_string() const;
    // Structural form for diagnostics, e.g. `Io(Kind(UnexpectedEof))`, `InvalidTagEncoding(7)`.
    std::string debug() const;

    bool operator==(const BinError&) const = default;

private:
    BinError(Kind k, std::string detail, std::uint64_t value) : kind_(k), detail_(std::move(detail)), value_(value) {}
    Kind kind_ = Kind::Custom;
    std::string detail_;
    std::uint64_t value_ = 0;
};

template <typename T>
using BinResult = Result<T, BinError>;

// Counts the bytes a record will take.
class SizeCounter {
public:
    void u8(std::uint8_t) { n_ += 1; }
    void u16(std::uint16_t) { n_ += 2; }
    void u32(std::uint32_t) { n_ += 4; }
    void u64(std::uint64_t) { n_ += 8; }
    void raw(std::span<const std::uint8_t> b) { n_ += b.size(); }
    void byte_string(std::span<const std::uint8_t> b) { n_ += 8 + b.size(); }
    void text(std::string_view s) { n_ += 8 + s.size(); }
    void option_tag(bool present) { n_ += 1; (void)present; }
    void variant(std::uint32_t) { n_ += 4; }
    std::size_t size() const { return n_; }

private:
    std::size_t n_ = 0;
};

// Appends to a caller's vector.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { le(v, 2); }
    void u32(std::uint32_t v) { le(v, 4); }
    void u64(std::uint64_t v) { le(v, 8); }
    void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void byte_string(std::span<const std::uint8_t> b) { u64(b.size()); raw(b); }
    void text(std::string_view s) {
        u64(s.size());
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void option_tag(bool present) { u8(present ? 1 : 0); }
    void variant(std::uint32_t index) { u32(index); }

private:
    void le(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t>& out_;
};

// Reads fields in order from a byte span; every read fails with BinError on short input.
// A length prefix is checked against the remaining bytes before anything is allocated.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    BinResult<std::uint8_t> u8();
    BinResult<std::uint16_t> u16();
    BinResult<std::uint32_t> u32();
    BinResult<std::uint64_t> u64();
    // Exactly n bytes, borrowed from the input.
    BinResult<std::span<const std::uint8_t>> raw(std::size_t n);
    template <std::size_t N>
    BinResult<std::array<std::uint8_t, N>> array() {
        auto r = raw(N);
        if (!r) return fail(std::move(r).error());
        std::array<std::uint8_t, N> a;
        for (std::size_t i = 0; i < N; ++i) a[i] = (*r)[i];
        return a;
    }
    BinResult<std::vector<std::uint8_t>> byte_string();
    // A length-prefixed text that must be valid UTF-8.
    BinResult<std::string> text();
    // The presence tag of an optional value: false for 0, true for 1, InvalidTag otherwise.
    BinResult<bool> option_tag();
    BinResult<std::uint32_t> variant();

    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return in_.size() - pos_; }

private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

// Encodes a record (anything with `template <class W> void write(W&) const`) into one
// buffer allocated at its exact size.
template <typename Record>
std::vector<std::uint8_t> encode(const Record& r) {
    SizeCounter c;
    r.write(c);
    std::vector<std::uint8_t> out;
    out.reserve(c.size());
    Writer w(out);
    r.write(w);
    return out;
}

// Checks that the bytes are valid UTF-8; on failure the detail text of InvalidUtf8.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);

}  // namespace nolt::bin

namespace nolt {
using bin::BinError;
}
