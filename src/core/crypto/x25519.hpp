#pragma once
// X25519 (RFC 7748) keys: secrets that wipe themselves, and the raw function.
#include "common/secret.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace nolt::core {

using X25519Public = std::array<std::uint8_t, 32>;
using X25519Secret = SecretArray<32>;

struct X25519KeyPair {
    X25519Secret secret;  // used as it is; clamping applies inside X25519
    X25519Public public_key{};

    // 32 fresh random bytes become the secret; the random buffer is wiped.
    static X25519KeyPair generate();
};

// X25519(secret, 9).
X25519Public x25519_public_from_secret(const X25519Secret& secret);

// X25519(secret, peer) into out. False when the output is all zero (out is then zero).
bool x25519_raw(X25519Secret& out, const X25519Secret& secret, std::span<const std::uint8_t, 32> peer);

}  // namespace nolt::core
