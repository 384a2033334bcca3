#pragma once
// Text encodings of binary data: standard Base64 (with padding), Base32 without
// padding (RFC 4648 alphabet) and hexadecimal. Decoders report the exact failure.
#include "common/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolt {

// A Base64 decoding failure. message() is the decoder's text, e.g. "Invalid byte 33, offset 4."
struct Base64Error {
    enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
    Kind kind = Kind::InvalidLength;
    std::uint8_t byte = 0;   // the offending byte (InvalidByte, InvalidLastSymbol)
    std::size_t offset = 0;  // its offset in the input
    std::string message() const;
    bool operator==(const Base64Error&) const = default;
};

// A Base32 decoding failure: "invalid symbol at 3", "invalid length at 50", ...
struct Base32Error {
    enum class Kind { InvalidSymbol, InvalidLength, NonZeroTrailingBits, InvalidPaddingLength };
    Kind kind = Kind::InvalidLength;
    std::size_t position = 0;
    std::string message() const;
    bool operator==(const Base32Error&) const = default;
};

// A hexadecimal decoding failure: "Invalid character 'g' at position 10", or
// "Odd number of digits".
struct HexError {
    enum class Kind { InvalidCharacter, OddLength };
    Kind kind = Kind::OddLength;
    char character = 0;
    std::size_t position = 0;
    std::string message() const;
    bool operator==(const HexError&) const = default;
};

std::string base64_encode(std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// Upper-case symbols, no padding.
std::string base32_encode(std::span<const std::uint8_t> data);
// Accepts only A-Z and 2-7; no padding.
Result<std::vector<std::uint8_t>, Base32Error> base32_decode(std::string_view text);

// Lower-case digits.
std::string hex_encode(std::span<const std::uint8_t> data);
// Accepts 0-9, a-f, A-F.
Result<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);

// The text without Unicode white space (the White_Space property) at either end.
// Input that is not valid UTF-8 is trimmed of ASCII white space only where it is.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace nolt
