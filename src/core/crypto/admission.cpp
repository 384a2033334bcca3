/*
 * Turns the public values of a handshake into one byte string and authenticates it with HMAC.
 * build_admission_transcript produces the bytes and admission_confirm_key the key, which is kept
 * apart from other uses of the secret by its own label. admission_mac joins the two, so the peers
 * get the same result only when transcript and shared secret agree.
 */
#include "core/crypto/admission.hpp"

#include <string_view>

namespace nolt::core {

namespace {

constexpr std::string_view kTranscriptTag = "nolt-admission-transcript-v2";
constexpr std::string_view kConfirmInfo = "nolt admission confirm v1";
constexpr std::size_t kTranscriptReserve = 448;

void put_word(std::vector<std::uint8_t>& t, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) t.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The length prefix keeps neighbouring fields apart: without it, bytes could move from one field
// to the next and leave the transcript unchanged. A 32-byte key goes in as 20 00 00 00 and then
// its bytes.
void transcript_put_field(std::vector<std::uint8_t>& transcript, std::span<const std::uint8_t> field) {
    put_word(transcript, static_cast<std::uint32_t>(field.size()));
    transcript.insert(transcript.end(), field.begin(), field.end());
}

std::vector<std::uint8_t> build_admission_transcript(const AdmissionTranscriptFields& f) {
    std::vector<std::uint8_t> t;
    t.reserve(kTranscriptReserve);
    auto tag = label_bytes(kTranscriptTag);
    t.insert(t.end(), tag.begin(), tag.end());
    transcript_put_field(t, f.client_identity_x25519);
    transcript_put_field(t, f.client_ephemeral);
    // An absent value and an empty one both become four zero bytes.
    transcript_put_field(t, f.client_extra.value_or(std::span<const std::uint8_t>{}));
    put_word(t, f.client_capabilities);
    transcript_put_field(t, f.server_identity_key);
    transcript_put_field(t, f.server_identity_x25519);
    transcript_put_field(t, f.server_extra);
    transcript_put_field(t, f.server_signed_prekey);
    transcript_put_field(t, f.server_prekey_signature);
    put_word(t, f.server_capabilities);
    return t;
}

AdmissionConfirmKey admission_confirm_key(std::span<const std::uint8_t, 32> shared_secret) {
    AdmissionConfirmKey key;
    hkdf_sha256_into(key.span(), {}, shared_secret, label_bytes(kConfirmInfo));
    return key;
}

AdmissionMac admission_mac(const AdmissionConfirmKey& confirm_key, std::span<const std::uint8_t> transcript) {
    return hmac_sha256(confirm_key.span(), transcript);
}

}  // namespace nolt::core
