#include "core/crypto/admission.hpp"

#include "support/crypto_test_util.hpp"
#include "vectors/crypto_vectors.hpp"

#include <gtest/gtest.h>

namespace nolt::core {
namespace {

namespace tv = test_vectors;
using test::arr;
using test::hex;

struct Handshake {
    std::array<std::uint8_t, 32> client_ix = arr<32>(tv::identity_x25519_public);
    std::array<std::uint8_t, 32> client_eph = arr<32>(tv::x3dh_ephemeral_public);
    std::array<std::uint8_t, 32> server_ik = arr<32>(tv::x3dh_server_identity_key);
    std::array<std::uint8_t, 32> server_ix = arr<32>(tv::x3dh_server_ix_public);
    std::array<std::uint8_t, 32> spk = arr<32>(tv::x3dh_spk_public);
    std::array<std::uint8_t, 64> spk_sig = arr<64>(tv::x3dh_prekey_signature);

    AdmissionTranscriptFields fields(std::uint32_t server_caps,
                                     std::optional<std::span<const std::uint8_t>> extra = std::nullopt) const {
        return {client_ix, client_eph, extra, 1, server_ik, server_ix, {}, spk, spk_sig, server_caps};
    }
};

TEST(AdmissionTranscript, MatchesTheIndependent292ByteLayout) {
    Handshake h;
    auto t = build_admission_transcript(h.fields(1));
    ASSERT_EQ(t.size(), 292u);
    EXPECT_EQ(t, hex(tv::admission_transcript));
    EXPECT_GE(t.capacity(), 448u);
    // The tag has no count: byte 28 is the low byte of the first count.
    EXPECT_EQ(std::string(t.begin(), t.begin() + 28), "nolt-admission-transcript-v2");
    EXPECT_EQ(t[28], 0x20);
    EXPECT_EQ(std::vector<std::uint8_t>(t.begin() + 180, t.begin() + 184), hex("00000000"));  // field 7
    EXPECT_EQ(std::vector<std::uint8_t>(t.begin() + 220, t.begin() + 224), hex("40000000"));  // field 9

    const std::vector<std::uint8_t> empty;
    EXPECT_EQ(build_admission_transcript(h.fields(1, std::span<const std::uint8_t>(empty))), t);

    auto t3 = build_admission_transcript(h.fields(3));
    EXPECT_EQ(std::vector<std::uint8_t>(t3.end() - 4, t3.end()), hex("03000000"));
}

TEST(AdmissionMac, ConfirmKeyAndMacMatchIndependentVectors) {
    const auto secret = arr<32>(tv::x3dh_secret_v2_caps1);
    auto key = admission_confirm_key(secret);
    EXPECT_EQ(test::to_vec(key.span()), hex(tv::admission_confirm_key));
    Handshake h;
    const auto t1 = build_admission_transcript(h.fields(1));
    const auto mac = admission_mac(key, t1);
    EXPECT_EQ(test::to_vec(mac), hex(tv::admission_mac));

    EXPECT_NE(admission_mac(key, build_admission_transcript(h.fields(3))), mac);
    auto other_secret = secret;
    other_secret[31] ^= 1;
    EXPECT_NE(admission_mac(admission_confirm_key(other_secret), t1), mac);
}

TEST(TranscriptPutField, CountIsLittleEndian) {
    std::vector<std::uint8_t> t;
    std::vector<std::uint8_t> field(300, 0xAB);
    transcript_put_field(t, field);
    ASSERT_EQ(t.size(), 304u);
    EXPECT_EQ(std::vector<std::uint8_t>(t.begin(), t.begin() + 4), hex("2c010000"));
}

}  // namespace
}  // namespace nolt::core
