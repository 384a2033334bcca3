#pragma once
// The small primitives the key schedule is built from: HKDF, HMAC and SHA-256, the
// constant-time comparison and the system's secure random generator.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nolt::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

// HKDF-SHA256 (extract with the salt, expand with the info). An empty salt means no
// salt, which HMAC treats like 32 zero bytes. Lengths above 255 * 32 cannot be
// produced; they are a programming error and abort.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length);
// Same, writing into the caller's (secret) buffer.
void hkdf_sha256_into(std::span<std::uint8_t> out, std::span<const std::uint8_t> salt,
                      std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info);

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Sha256Digest sha256(std::span<const std::uint8_t> data);

// False at once for different lengths; otherwise examines every byte pair.
bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Fills the buffer from the operating system's entropy (BoringSSL's generator).
void random_bytes(std::span<std::uint8_t> out);
// The same for small values that are public once used (nonces, WebSocket masks), at
// most kPublicRandomMax bytes a call, handed out from a per-thread batch: each draw
// from the generator stirs in fresh input and costs about as much as sealing a small
// message. Never for keys: the batch waits in memory.
inline constexpr std::size_t kPublicRandomMax = 64;
void public_random_bytes(std::span<std::uint8_t> out);

// A protocol label as the bytes it is made of, no terminator.
inline std::span<const std::uint8_t> label_bytes(std::string_view label) {
    return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace nolt::core
