#pragma once
// Server identity pins: the short text naming the Ed25519 identity key a server must
// present. Canonical form "ik:1:" + lower-case Base32 of SHA-256(key); legacy forms are
// 64 hex digits (the same fingerprint) and 32 hex digits (the key's first 16 bytes).
#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nolt::core {

struct IdentityPin {
    // The fingerprint; a 32-digit legacy pin fills the first 16 bytes, the rest zero.
    std::array<std::uint8_t, 32> bytes{};
    // False only for the 32-digit legacy pin.
    bool full = true;
    bool operator==(const IdentityPin&) const = default;
};

// "ik:1:" followed by 52 lower-case Base32 symbols of `bytes`.
std::string format_identity_pin(const IdentityPin& pin);
// Errors: InvalidKey "identity key must be 32 bytes, got {}".
CoreResult<std::string> identity_pin_for_key(std::span<const std::uint8_t> identity_key);
// Errors: InvalidKey with the texts of the pin reader.
CoreResult<IdentityPin> parse_identity_pin(std::string_view text);
// Whether the key matches the pin (compared in constant time); a pin that does not parse
// is an error, not a mismatch.
CoreResult<bool> verify_identity_pin(std::string_view pin, std::span<const std::uint8_t> identity_key);

}  // namespace nolt::core
