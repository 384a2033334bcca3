/*
 * Wraps BoringSSL's key derivation, hashing and random functions behind spans and arrays. Both
 * HKDF functions end in one call that aborts on an impossible length. public_random_bytes hands
 * out slices of a per-thread block, which random_bytes refills.
 */
#include "common/boringssl.hpp"

#include "core/crypto/primitives.hpp"

#include "common/secret.hpp"

#include <openssl/digest.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace nolt::core {

void hkdf_sha256_into(std::span<std::uint8_t> out, std::span<const std::uint8_t> salt,
                      std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info) {
    if (HKDF(out.data(), out.size(), EVP_sha256(), ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(),
             info.size()) != 1) {
        std::abort();  // only an impossible length fails
    }
}

// The result is an ordinary vector; the ratchet and admission keys use hkdf_sha256_into instead,
// so that the output lands directly in a secret buffer.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    hkdf_sha256_into(out, salt, ikm, info);
    return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Sha256Digest out{};
    unsigned int len = 0;
    // `len` only receives the digest size, which is 32 for SHA-256.
    HMAC(EVP_sha256(), key.data(), key.size(), data.data(), data.size(), out.data(), &len);
    return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

bool constant_time_eq(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return constant_time_equal(a, b);
}

void random_bytes(std::span<std::uint8_t> out) {
    // BoringSSL aborts the process itself when the entropy source fails.
    RAND_bytes(out.data(), out.size());
}

void public_random_bytes(std::span<std::uint8_t> out) {
    if (out.size() > kPublicRandomMax) std::abort();
    struct Batch {
        std::array<std::uint8_t, 1024> bytes;
        std::size_t used = bytes.size();
    };
    thread_local Batch batch;
    // A new thread starts with `used` at 1024, so its first non-empty draw refills. With 12-byte
    // draws, 85 calls use 1020 bytes; the next finds 4 left, drops them and refills. The 64-byte
    // limit means one refill is enough.
    if (batch.bytes.size() - batch.used < out.size()) {
        random_bytes(batch.bytes);
        batch.used = 0;
    }
    std::memcpy(out.data(), batch.bytes.data() + batch.used, out.size());
    batch.used += out.size();
}

}  // namespace nolt::core
