#include "core/crypto/cipher.hpp"
#include "core/crypto/primitives.hpp"

#include "support/crypto_test_util.hpp"
#include "vectors/crypto_vectors.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace nolt::core {
namespace {

namespace tv = test_vectors;
using test::hex;

TEST(HkdfSha256, MatchesIndependentVectors) {
    const auto ikm = hex(tv::hkdf_ikm);
    const auto info = hex(tv::hkdf_info);
    const std::vector<std::uint8_t> zero_salt(32, 0);
    EXPECT_EQ(hkdf_sha256({}, ikm, info, 32), hex(tv::hkdf_no_salt_32));
    // No salt and 32 zero bytes are the same thing.
    EXPECT_EQ(hkdf_sha256(zero_salt, ikm, info, 32), hex(tv::hkdf_no_salt_32));
    EXPECT_EQ(hex(tv::hkdf_zero_salt_32), hex(tv::hkdf_no_salt_32));
    EXPECT_EQ(hkdf_sha256(hex(tv::hkdf_salt), ikm, info, 64), hex(tv::hkdf_salted_64));
}

TEST(ConstantTimeEq, LengthsAndBytes) {
    const std::vector<std::uint8_t> a{1, 2, 3, 4};
    EXPECT_TRUE(constant_time_eq(a, std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_FALSE(constant_time_eq(a, std::span(a).first(3)));  // own prefix
    EXPECT_FALSE(constant_time_eq(a, std::vector<std::uint8_t>{1, 2, 3, 5}));
}

TEST(ChaChaCipher, SealOpenAndItsFailures) {
    const std::array<std::uint8_t, 32> key{7};
    ChaChaCipher cipher(key);
    const auto nonce = random_nonce();
    const std::vector<std::uint8_t> aad{1, 2}, plain{'h', 'i'};
    auto sealed = cipher.seal(nonce, aad, plain);
    ASSERT_TRUE(sealed.ok());
    ASSERT_EQ(sealed->size(), plain.size() + kAeadTagLen);
    EXPECT_EQ(*cipher.open(nonce, aad, *sealed), plain);

    auto empty = cipher.seal(nonce, aad, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(cipher.open(nonce, aad, *empty)->empty());

    auto tampered = *sealed;
    tampered[0] ^= 1;
    const std::vector<std::uint8_t> other_aad{1, 3};
    const struct {
        std::vector<std::uint8_t> ciphertext, aad;
        const char* display;
    } failures[] = {
        {std::vector<std::uint8_t>(15, 0), aad, "decryption failed: ciphertext too short"},
        {{}, aad, "decryption failed: ciphertext too short"},
        {tampered, aad, "decryption failed: aead::Error"},
        {*sealed, other_aad, "decryption failed: aead::Error"},
    };
    for (const auto& f : failures) {
        auto r = cipher.open(nonce, f.aad, f.ciphertext);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().display(), f.display);
        auto in_place = f.ciphertext;
        auto n = cipher.open_in_place(nonce, f.aad, in_place);
        ASSERT_FALSE(n.ok());
        EXPECT_EQ(n.error().display(), f.display);
    }
}

// Nonces come from per-thread batches: none repeats across batch boundaries or between
// threads, and none is all zeros (a batch handed out before it was filled).
TEST(RandomNonce, NoneRepeatsAcrossBatchesAndThreads) {
    constexpr int kPerThread = 1000;
    std::vector<std::array<std::uint8_t, kAeadNonceLen>> a, b;
    std::thread other([&b] {
        for (int i = 0; i < kPerThread; ++i) b.push_back(random_nonce());
    });
    for (int i = 0; i < kPerThread; ++i) a.push_back(random_nonce());
    other.join();
    std::set<std::array<std::uint8_t, kAeadNonceLen>> seen(a.begin(), a.end());
    seen.insert(b.begin(), b.end());
    EXPECT_EQ(seen.size(), a.size() + b.size());
    EXPECT_FALSE(seen.contains(std::array<std::uint8_t, kAeadNonceLen>{}));
}

// Sealing and opening over the caller's bytes give exactly what the copying forms give:
// the data path seals in place, and its messages must not differ on the wire.
TEST(ChaChaCipher, InPlaceFormsMatchTheCopyingOnes) {
    const std::array<std::uint8_t, 32> key{9, 8, 7};
    ChaChaCipher cipher(key);
    const auto nonce = random_nonce();
    const std::vector<std::uint8_t> aad{0, 1, 2, 3};
    for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 8190u, 16384u}) {
        SCOPED_TRACE(n);
        std::vector<std::uint8_t> plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
        const auto sealed = cipher.seal(nonce, aad, plain).value();
        auto buffer = plain;
        buffer.resize(n + kAeadTagLen);
        ASSERT_TRUE(cipher.seal_in_place(nonce, aad, buffer).ok());
        EXPECT_EQ(buffer, sealed);
        auto opened = cipher.open_in_place(nonce, aad, buffer);
        ASSERT_TRUE(opened.ok());
        ASSERT_EQ(*opened, n);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
    }
    std::vector<std::uint8_t> no_room(kAeadTagLen - 1);
    auto r = cipher.seal_in_place(nonce, aad, no_room);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "encryption failed: aead::Error");
}

}  // namespace
}  // namespace nolt::core
