#pragma once
// ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag appended to
// the ciphertext.
#include "common/boringssl.hpp"

#include "core/error.hpp"

#include <openssl/aead.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace nolt::core {

inline constexpr std::size_t kAeadKeyLen = 32;
inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kAeadTagLen = 16;

class ChaChaCipher {
public:
    // Takes exactly 32 bytes; the context keeps a copy, wiped on release.
    explicit ChaChaCipher(std::span<const std::uint8_t, kAeadKeyLen> key);
    ~ChaChaCipher();
    ChaChaCipher(const ChaChaCipher&) = delete;
    ChaChaCipher& operator=(const ChaChaCipher&) = delete;

    // Errors: EncryptionFailed "aead::Error".
    CoreResult<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                               std::span<const std::uint8_t> aad,
                                               std::span<const std::uint8_t> plaintext) const;
    // Errors: DecryptionFailed "ciphertext too short" (under 16 bytes) or "aead::Error".
    CoreResult<std::vector<std::uint8_t>> open(std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                               std::span<const std::uint8_t> aad,
                                               std::span<const std::uint8_t> ciphertext) const;
    // The same over the caller's bytes. seal_in_place: `buffer` is the plaintext
    // followed by kAeadTagLen bytes of room, sealed over itself. open_in_place: the
    // ciphertext (tag included) is opened over itself and the plaintext's length
    // returned; after a failure its bytes are undefined.
    CoreResult<void> seal_in_place(std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                   std::span<const std::uint8_t> aad, std::span<std::uint8_t> buffer) const;
    CoreResult<std::size_t> open_in_place(std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                          std::span<const std::uint8_t> aad,
                                          std::span<std::uint8_t> ciphertext) const;

private:
    EVP_AEAD_CTX ctx_;
};

// 12 bytes from the secure generator.
std::array<std::uint8_t, kAeadNonceLen> random_nonce();

}  // namespace nolt::core
