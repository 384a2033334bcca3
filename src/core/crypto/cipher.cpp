/*
 * Seals and opens messages with ChaCha20-Poly1305 through one BoringSSL context, which the
 * constructor keys and the destructor wipes. seal and open return new vectors, while the in-place
 * pair works over the caller's bytes. All four leave the context as it is, so one object can
 * process several messages. The caller must supply a nonce not yet used for sealing under the same
 * key, and the same nonce and associated data again to open.
 */
#include "common/boringssl.hpp"

#include "core/crypto/cipher.hpp"

#include "core/crypto/primitives.hpp"

#include <openssl/mem.h>

#include <algorithm>
#include <cstdlib>

namespace nolt::core {

ChaChaCipher::ChaChaCipher(std::span<const std::uint8_t, kAeadKeyLen> key) {
    EVP_AEAD_CTX_zero(&ctx_);
    if (EVP_AEAD_CTX_init(&ctx_, EVP_aead_chacha20_poly1305(), key.data(), key.size(), kAeadTagLen,
                          nullptr) != 1) {
        std::abort();  // a 32-byte key cannot be refused
    }
}

ChaChaCipher::~ChaChaCipher() {
    EVP_AEAD_CTX_cleanup(&ctx_);
    // The cleanup leaves the expanded key in the context.
    OPENSSL_cleanse(&ctx_, sizeof ctx_);
}

CoreResult<std::vector<std::uint8_t>> ChaChaCipher::seal(std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> plaintext) const {
    // Sized for the plaintext and the tag: 100 bytes in give 116 out.
    std::vector<std::uint8_t> out(plaintext.size() + kAeadTagLen);
    std::size_t out_len = 0;
    if (EVP_AEAD_CTX_seal(&ctx_, out.data(), &out_len, out.size(), nonce.data(), nonce.size(), plaintext.data(),
                          plaintext.size(), aad.data(), aad.size()) != 1) {
        return fail(CoreError::encryption_failed("aead::Error"));
    }
    out.resize(out_len);
    return out;
}

CoreResult<std::vector<std::uint8_t>> ChaChaCipher::open(std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                                         std::span<const std::uint8_t> aad,
                                                         std::span<const std::uint8_t> ciphertext) const {
    if (ciphertext.size() < kAeadTagLen) return fail(CoreError::decryption_failed("ciphertext too short"));
    // Never a null buffer, even for an empty plaintext.
    std::vector<std::uint8_t> out(std::max<std::size_t>(ciphertext.size() - kAeadTagLen, 1));
    std::size_t out_len = 0;
    // The output limit passed is the true plaintext size, not out.size(): for a 16-byte ciphertext
    // it is 0 while the vector holds one byte, which the resize below drops.
    if (EVP_AEAD_CTX_open(&ctx_, out.data(), &out_len, ciphertext.size() - kAeadTagLen, nonce.data(), nonce.size(),
                          ciphertext.data(), ciphertext.size(), aad.data(), aad.size()) != 1) {
        return fail(CoreError::decryption_failed("aead::Error"));
    }
    out.resize(out_len);
    return out;
}

CoreResult<void> ChaChaCipher::seal_in_place(std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                             std::span<const std::uint8_t> aad,
                                             std::span<std::uint8_t> buffer) const {
    // A buffer of exactly 16 bytes is accepted and seals an empty plaintext.
    if (buffer.size() < kAeadTagLen) return fail(CoreError::encryption_failed("aead::Error"));
    const std::size_t n = buffer.size() - kAeadTagLen;
    std::size_t out_len = 0;
    // Input and output start at the same address, an overlap BoringSSL permits. With a 100-byte
    // buffer, n is 84 and the tag fills the last 16 bytes, so out_len must come back as 100.
    if (EVP_AEAD_CTX_seal(&ctx_, buffer.data(), &out_len, buffer.size(), nonce.data(), nonce.size(), buffer.data(), n,
                          aad.data(), aad.size()) != 1 ||
        out_len != buffer.size()) {
        return fail(CoreError::encryption_failed("aead::Error"));
    }
    return {};
}

CoreResult<std::size_t> ChaChaCipher::open_in_place(std::span<const std::uint8_t, kAeadNonceLen> nonce,
                                                    std::span<const std::uint8_t> aad,
                                                    std::span<std::uint8_t> ciphertext) const {
    if (ciphertext.size() < kAeadTagLen) return fail(CoreError::decryption_failed("ciphertext too short"));
    std::size_t out_len = 0;
    // The plaintext ends up at the front and the last 16 bytes are not part of it, so callers must
    // go by the returned length.
    if (EVP_AEAD_CTX_open(&ctx_, ciphertext.data(), &out_len, ciphertext.size() - kAeadTagLen, nonce.data(),
                          nonce.size(), ciphertext.data(), ciphertext.size(), aad.data(), aad.size()) != 1) {
        return fail(CoreError::decryption_failed("aead::Error"));
    }
    return out_len;
}

std::array<std::uint8_t, kAeadNonceLen> random_nonce() {
    // Public once sent, and each message is sealed under a key of its own.
    std::array<std::uint8_t, kAeadNonceLen> n;
    // Drawn from the calling thread's batch; 12 bytes is within its 64-byte limit per call.
    public_random_bytes(n);
    return n;
}

}  // namespace nolt::core
