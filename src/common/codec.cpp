#include "common/codec.hpp"

#include "common/secret.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <array>

namespace nolt {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table(const char* alphabet, std::size_t n) {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (std::size_t i = 0; i < n; ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto kBase64Table = make_table(kBase64Alphabet, 64);
constexpr auto kBase32Table = make_table(kBase32Alphabet, 32);

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Base64Error::message() const {
    switch (kind) {
        case Kind::InvalidByte: return fmt::format("Invalid byte {}, offset {}.", byte, offset);
        case Kind::InvalidLength: return "Encoded text cannot have a 6-bit remainder.";
        case Kind::InvalidLastSymbol: return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
        case Kind::InvalidPadding: return "Invalid padding";
    }
    return {};
}

std::string Base32Error::message() const {
    const char* what = "invalid length";
    switch (kind) {
        case Kind::InvalidSymbol: what = "invalid symbol"; break;
        case Kind::InvalidLength: what = "invalid length"; break;
        case Kind::NonZeroTrailingBits: what = "non-zero trailing bits"; break;
        case Kind::InvalidPaddingLength: what = "invalid padding length"; break;
    }
    return fmt::format("{} at {}", what, position);
}

std::string HexError::message() const {
    if (kind == Kind::OddLength) return "Odd number of digits";
    return fmt::format("Invalid character '{}' at position {}", character, position);
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Strict standard decoding: padding required and canonical, trailing bits zero. The
// order of the checks fixes which failure a malformed text reports: the length first,
// then every byte before the final block of up to eight, then the final block.
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
    using K = Base64Error::Kind;
    const std::size_t len = text.size();
    auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    if (len % 4 == 1) {
        std::uint8_t last = byte_at(len - 1);
        if (last != kPad && kBase64Table[last] == kInvalid) return fail(Base64Error{K::InvalidByte, last, len - 1});
        return fail(Base64Error{K::InvalidLength, 0, 0});
    }
    std::size_t tail = len % 8 == 0 ? 8 : len % 8;
    std::size_t start_of_tail = len > tail ? len - tail : 0;

    std::vector<std::uint8_t> out;
    out.reserve(len / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int acc_bits = 0;
    // The text may be a key: a failure wipes what was decoded before it. The buffer never
    // grows past its reservation, so no earlier copy exists.
    struct WipeOnFailure {
        std::vector<std::uint8_t>& out;
        std::uint32_t& acc;
        bool keep = false;
        ~WipeOnFailure() {
            if (!keep) secure_wipe(out.data(), out.size());
            secure_wipe(&acc, sizeof acc);
        }
    } wipe{out, acc};
    auto push = [&](std::uint8_t morsel) {
        acc = (acc << 6) | morsel;
        acc_bits += 6;
        if (acc_bits >= 8) {
            acc_bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> acc_bits));
            acc &= (1u << acc_bits) - 1;
        }
    };
    for (std::size_t i = 0; i < start_of_tail; ++i) {
        std::uint8_t m = kBase64Table[byte_at(i)];
        if (m == kInvalid) return fail(Base64Error{K::InvalidByte, byte_at(i), i});
        push(m);
    }
    // The final block: padding may only end a quad after two or three symbols.
    std::size_t morsels = 0, padding = 0, first_padding = 0;
    std::uint8_t last_symbol = 0;
    std::uint32_t last_morsel = 0;
    for (std::size_t i = 0; start_of_tail + i < len; ++i) {
        std::uint8_t b = byte_at(start_of_tail + i);
        if (b == kPad) {
            if (i % 4 < 2) {
                std::size_t bad = start_of_tail + (padding > 0 ? first_padding : i);
                return fail(Base64Error{K::InvalidByte, b, bad});
            }
            if (padding == 0) first_padding = i;
            ++padding;
            continue;
        }
        if (padding > 0) return fail(Base64Error{K::InvalidByte, kPad, start_of_tail + first_padding});
        std::uint8_t m = kBase64Table[b];
        if (m == kInvalid) return fail(Base64Error{K::InvalidByte, b, start_of_tail + i});
        last_symbol = b;
        last_morsel = m;
        ++morsels;
        push(m);
    }
    if ((padding + morsels) % 4 != 0) return fail(Base64Error{K::InvalidPadding, 0, 0});
    if (acc_bits > 0 && (last_morsel & ((1u << acc_bits) - 1)) != 0) {
        return fail(Base64Error{K::InvalidLastSymbol, last_symbol, start_of_tail + morsels - 1});
    }
    wipe.keep = true;
    return out;
}

std::string base32_encode(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve((data.size() * 8 + 4) / 5);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : data) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += kBase32Alphabet[(acc >> bits) & 31];
        }
        acc &= (1u << bits) - 1;
    }
    if (bits > 0) out += kBase32Alphabet[(acc << (5 - bits)) & 31];
    return out;
}

Result<std::vector<std::uint8_t>, Base32Error> base32_decode(std::string_view text) {
    using K = Base32Error::Kind;
    const std::size_t n = text.size();
    // Symbol counts of a final partial group that some byte count yields.
    switch (n % 8) {
        case 1:
        case 3:
        case 6: return fail(Base32Error{K::InvalidLength, n - 1});
        default: break;
    }
    std::vector<std::uint8_t> out;
    out.reserve(n * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t m = kBase32Table[static_cast<std::uint8_t>(text[i])];
        if (m == kInvalid) return fail(Base32Error{K::InvalidSymbol, i});
        acc = (acc << 5) | m;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
        acc &= (1u << bits) - 1;
    }
    if (bits > 0 && acc != 0) return fail(Base32Error{K::NonZeroTrailingBits, n - 1});
    return out;
}

std::string hex_encode(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Result<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return fail(HexError{HexError::Kind::OddLength, 0, 0});
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        if (hi < 0) return fail(HexError{HexError::Kind::InvalidCharacter, text[i], i});
        int lo = hex_value(text[i + 1]);
        if (lo < 0) return fail(HexError{HexError::Kind::InvalidCharacter, text[i + 1], i + 1});
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        const auto d = utf8::decode(text, begin);
        if (!d.ok() || !utf8::is_white_space(d.code_point)) break;
        begin += d.length;
    }
    while (end > begin) {
        const auto d = utf8::decode_before(text, end);
        if (!d.ok() || !utf8::is_white_space(d.code_point)) break;
        end -= d.length;
    }
    return text.substr(begin, end - begin);
}

}  // namespace nolt
