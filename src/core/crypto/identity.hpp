#pragma once
// The client's long-term identity: an Ed25519 key pair whose 32-byte seed is also the
// client's X25519 identity secret (clamped), and the identity key file reader.
#include "common/secret.hpp"
#include "core/crypto/x25519.hpp"
#include "core/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace nolt::core {

using Ed25519Public = std::array<std::uint8_t, 32>;

class IdentityKeyPair {
public:
    // A fresh seed from the secure generator.
    static IdentityKeyPair generate();
    // Rebuilds the pair from its seed (the public key derived as RFC 8032 prescribes).
    static IdentityKeyPair from_seed(std::span<const std::uint8_t, 32> seed);

    // The 32-byte seed: the whole secret.
    const SecretArray<32>& secret_bytes() const { return seed_; }
    // The Ed25519 public key (compressed point).
    const Ed25519Public& verifying_key() const { return public_key_; }
    // X25519(clamped seed, 9), derived with the pair: every handshake sends it, and it
    // never changes for the pair's life.
    const X25519Public& x25519_public() const { return x25519_public_; }

private:
    SecretArray<32> seed_;
    Ed25519Public public_key_{};
    X25519Public x25519_public_{};
};

// The seed with X25519 clamping applied.
X25519Secret identity_x25519_secret(const IdentityKeyPair& identity);
// X25519(clamped seed, 9); unrelated by arithmetic to the Ed25519 public key.
inline const X25519Public& identity_x25519_public(const IdentityKeyPair& identity) {
    return identity.x25519_public();
}

// The first line of an identity key file.
inline constexpr std::string_view kIdentityFileTag = "N-OLT-IDENTITY-v1";
// The lines of a key file's text: split at "\n", a "\r" that ends a line left out; a
// final "\n" does not start another line.
std::vector<std::string_view> identity_file_lines(std::string_view text);

// The text of a key file as keygen writes it ("N-OLT-IDENTITY-v1", public key, seed) or in
// the layout with a tagged public key on line 2 and the seed on line 4. Every error is
// InvalidKey.
CoreResult<IdentityKeyPair> parse_identity_key_file(std::span<const std::uint8_t> content);

// The most a key file may hold (a larger one is refused unread): 64 KiB, where keygen
// writes about 150 bytes. What it is called in that error.
inline constexpr std::size_t kIdentityKeyFileMaxBytes = std::size_t{64} << 10;
inline constexpr std::string_view kIdentityKeyFileWhat = "an identity key file";

// Reads the key file and parses it as above. A file that cannot be read (absent, a
// folder, a FIFO or a device, not permitted, larger than kIdentityKeyFileMaxBytes) fails
// as a read: "Failed to read the key file" over the system's message (or the file layer's).
// Only what the file holds can be an invalid key.
Result<IdentityKeyPair> load_identity_key_file(const std::filesystem::path& path);

}  // namespace nolt::core
