/*
 * Reads server identity pins, writes them, and compares them with a key. Parsing trims the text,
 * picks the canonical or the legacy reader by prefix, and yields 32 bytes plus a flag that says
 * what those bytes are. Verification depends on that flag: a full pin is compared with the SHA-256
 * of the key, a half pin with the start of the key itself.
 */
#include "core/identity_pin.hpp"

#include "common/codec.hpp"
#include "core/crypto/primitives.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace nolt::core {

namespace {

constexpr std::string_view kCanonicalPrefix = "ik:";
constexpr unsigned kPinVersion = 1;

// Decimal u8 as the usual integer reader takes it: optional '+', digits, leading zeros.
Result<std::uint8_t, std::string> parse_u8(std::string_view s) {
    if (s.empty()) return fail(std::string("cannot parse integer from empty string"));
    std::string_view digits = s;
    if (digits.front() == '+') {
        // One sign at most is dropped, so "+1" reads as 1 while "++1" fails in the loop below.
        digits.remove_prefix(1);
        if (digits.empty()) return fail(std::string("invalid digit found in string"));
    }
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail(std::string("invalid digit found in string"));
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so value is at most 255 before the next step and cannot
        // overflow: "256" goes 2, 25, 256 and fails there, while "001" gives 1.
        if (value > 255) return fail(std::string("number too large to fit in target type"));
    }
    return static_cast<std::uint8_t>(value);
}

bool is_ascii_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

CoreResult<IdentityPin> parse_canonical(std::string_view rest) {
    // The first colon ends the version: "1:abc" splits into "1" and "abc". Later colons stay in
    // the body and are left to the decoder.
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return fail(CoreError::invalid_key("pin missing body"));
    auto version = parse_u8(rest.substr(0, colon));
    if (!version) return fail(CoreError::invalid_key(fmt::format("invalid pin version {}", version.error())));
    if (*version != kPinVersion) {
        return fail(CoreError::invalid_key(
            fmt::format("unknown pin version {}, only {} understood", unsigned{*version}, kPinVersion)));
    }
    // Pins are written in lower case but handed to the decoder in upper case, so either case is
    // accepted. The cast to unsigned char matters because toupper is undefined for negative char
    // values.
    std::string body(trim_unicode_whitespace(rest.substr(colon + 1)));
    std::transform(body.begin(), body.end(), body.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    auto decoded = base32_decode(body);
    if (!decoded) return fail(CoreError::invalid_key(fmt::format("pin body is not base32: {}", decoded.error().message())));
    // Must come before the copy, which writes as many bytes as were decoded into a fixed array of
    // 32.
    if (decoded->size() != 32) {
        return fail(CoreError::invalid_key(fmt::format("pin body decoded to {} bytes, expected 32", decoded->size())));
    }
    IdentityPin pin;
    std::copy(decoded->begin(), decoded->end(), pin.bytes.begin());
    pin.full = true;
    return pin;
}

// Whitespace and colons are dropped first, so a fingerprint grouped as "ab:cd:..." is accepted;
// the count of what remains then selects the form. Characters that are not hex are reported by the
// decoder, and only when the length fits.
CoreResult<IdentityPin> parse_legacy_hex(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (!is_ascii_white_space(c) && c != ':') digits += c;
    IdentityPin pin;
    if (digits.size() == 64) {
        auto decoded = hex_decode(digits);
        if (!decoded) return fail(CoreError::invalid_key(fmt::format("pin hex decode: {}", decoded.error().message())));
        std::copy(decoded->begin(), decoded->end(), pin.bytes.begin());
        pin.full = true;
        return pin;
    }
    if (digits.size() == 32) {
        auto decoded = hex_decode(digits);
        if (!decoded) {
            return fail(CoreError::invalid_key(fmt::format("legacy pin hex decode: {}", decoded.error().message())));
        }
        std::copy(decoded->begin(), decoded->end(), pin.bytes.begin());
        // Tells verify_identity_pin that these 16 bytes come from the key itself and are not a
        // hash.
        pin.full = false;
        return pin;
    }
    return fail(CoreError::invalid_key(
        fmt::format("pin has unexpected length {} (want 32 or 64 hex chars, or ik:1:...)", digits.size())));
}

}  // namespace

// Expects a full pin: the flag is not part of the text, and reading the result back always gives a
// full pin.
std::string format_identity_pin(const IdentityPin& pin) {
    std::string body = base32_encode(pin.bytes);
    std::transform(body.begin(), body.end(), body.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return fmt::format("{}{}:{}", kCanonicalPrefix, kPinVersion, body);
}

CoreResult<std::string> identity_pin_for_key(std::span<const std::uint8_t> identity_key) {
    if (identity_key.size() != 32) {
        return fail(CoreError::invalid_key(fmt::format("identity key must be {} bytes, got {}", 32, identity_key.size())));
    }
    IdentityPin pin;
    pin.bytes = sha256(identity_key);
    return format_identity_pin(pin);
}

CoreResult<IdentityPin> parse_identity_pin(std::string_view text) {
    std::string_view trimmed = trim_unicode_whitespace(text);
    // The prefix is case-sensitive. "IK:1:" with 52 symbols goes to the hex reader, which counts
    // 55 characters without the colons and refuses the length.
    if (trimmed.starts_with(kCanonicalPrefix)) return parse_canonical(trimmed.substr(kCanonicalPrefix.size()));
    return parse_legacy_hex(trimmed);
}

CoreResult<bool> verify_identity_pin(std::string_view pin_text, std::span<const std::uint8_t> identity_key) {
    auto pin = parse_identity_pin(pin_text);
    if (!pin) return fail(std::move(pin).error());
    if (pin->full) return constant_time_eq(sha256(identity_key), pin->bytes);
    // first(16) is undefined on a shorter span, so a short key has to be answered here; it counts
    // as a mismatch, not an error.
    if (identity_key.size() < 16) return false;
    return constant_time_eq(identity_key.first(16), std::span<const std::uint8_t>(pin->bytes).first(16));
}

}  // namespace nolt::core
